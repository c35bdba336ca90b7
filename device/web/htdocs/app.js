// The little the device's pages do in the browser: reload the live picture
// about once a second, fill in this computer's clock for "set the device
// clock", and ask before restoring the factory settings.
"use strict";
(function () {
  var live = document.getElementById("live");
  if (live) {
    var busy = false;
    var next = function () {
      if (busy) return;
      busy = true;
      var img = new Image();
      img.onload = function () { live.src = img.src; busy = false; };
      img.onerror = function () { busy = false; };
      img.src = "/cgi-bin/snapshot?t=" + Date.now();
    };
    live.addEventListener("load", function () { live.dataset.loads = String(Number(live.dataset.loads || 0) + 1); });
    setInterval(next, 1000);
  }
  var clock = document.getElementById("browser-clock");
  if (clock) {
    var pad = function (n) { return (n < 10 ? "0" : "") + n; };
    clock.form.addEventListener("submit", function () {
      var d = new Date();
      clock.value = d.getUTCFullYear() + pad(d.getUTCMonth() + 1) + pad(d.getUTCDate()) + "-" +
        pad(d.getUTCHours()) + pad(d.getUTCMinutes()) + pad(d.getUTCSeconds());
    });
  }
  var forms = document.querySelectorAll("form.confirm");
  for (var i = 0; i < forms.length; i++) {
    forms[i].addEventListener("submit", function (e) {
      if (!window.confirm(this.dataset.confirm)) e.preventDefault();
    });
  }
})();
