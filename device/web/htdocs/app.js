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
// Motion areas: drag a rectangle on the live picture to fill the area field
// picked last (the first one at the start), in the program's own picture
// size; the areas of that program show on the picture. Wireless: Join puts
// a scanned network's name into the form.
(function () {
  var live = document.getElementById("live");
  var fields = document.querySelectorAll("input.area");
  if (live && fields.length && !fields[0].disabled) {
    var box = live.parentNode;
    var layer = document.createElement("div");
    layer.className = "areas";
    layer.id = "area-layer";
    box.appendChild(layer);
    var current = fields[0];
    var parse = function (f) {
      var m = /^\s*(\d+),(\d+),(\d+),(\d+)\s*$/.exec(f.value);
      return m ? [+m[1], +m[2], +m[3], +m[4]] : null;
    };
    var rect = function (cls, x, y, w, h, label) {
      var r = document.createElement("div");
      r.className = cls;
      r.style.left = x + "px"; r.style.top = y + "px"; r.style.width = w + "px"; r.style.height = h + "px";
      if (label) r.textContent = label;
      layer.appendChild(r);
      return r;
    };
    var draw = function () {
      layer.innerHTML = "";
      var sx = live.clientWidth / Number(current.dataset.width), sy = live.clientHeight / Number(current.dataset.height);
      for (var i = 0; i < fields.length; i++) {
        var f = fields[i], a = parse(f);
        if (f.dataset.section !== current.dataset.section || !a) continue;
        rect(f === current ? "area here" : "area", a[0] * sx, a[1] * sy, a[2] * sx, a[3] * sy,
             f.labels && f.labels[0] ? f.labels[0].textContent : "");
      }
    };
    for (var i = 0; i < fields.length; i++) {
      fields[i].addEventListener("focus", function () { current = this; draw(); });
      fields[i].addEventListener("input", draw);
    }
    live.addEventListener("load", draw);
    var start = null, temp = null;
    var at = function (e) {
      var b = live.getBoundingClientRect();
      return [Math.max(0, Math.min(b.width, e.clientX - b.left)), Math.max(0, Math.min(b.height, e.clientY - b.top))];
    };
    layer.addEventListener("pointerdown", function (e) {
      e.preventDefault();
      start = at(e);
      if (layer.setPointerCapture) layer.setPointerCapture(e.pointerId);
      temp = rect("area drawing", start[0], start[1], 0, 0, "");
    });
    layer.addEventListener("pointermove", function (e) {
      if (!start) return;
      var p = at(e);
      temp.style.left = Math.min(p[0], start[0]) + "px"; temp.style.top = Math.min(p[1], start[1]) + "px";
      temp.style.width = Math.abs(p[0] - start[0]) + "px"; temp.style.height = Math.abs(p[1] - start[1]) + "px";
    });
    layer.addEventListener("pointerup", function (e) {
      if (!start) return;
      var p = at(e), W = Number(current.dataset.width), H = Number(current.dataset.height);
      var sx = W / live.clientWidth, sy = H / live.clientHeight;
      var x = Math.round(Math.min(p[0], start[0]) * sx), y = Math.round(Math.min(p[1], start[1]) * sy);
      var w = Math.round(Math.abs(p[0] - start[0]) * sx), h = Math.round(Math.abs(p[1] - start[1]) * sy);
      start = null;
      if (w < 1 || h < 1) { draw(); return; }
      current.value = [Math.min(x, W - 1), Math.min(y, H - 1), Math.min(w, W - x), Math.min(h, H - y)].join(",");
      // The area counts: the program's number of areas reaches it.
      var n = Number(/MDArea(\d+)$/.exec(current.name)[1]) + 1;
      var count = document.getElementById("f-" + current.dataset.section + ".MDCount");
      if (count && Number(count.value) < n) count.value = String(n);
      draw();
    });
    draw();
  }
  var picks = document.querySelectorAll("button.wifi-pick");
  for (var j = 0; j < picks.length; j++) {
    picks[j].addEventListener("click", function () {
      var ssid = document.getElementById("f-WIFI.Ssid");
      if (ssid) { ssid.value = this.dataset.ssid; ssid.focus(); }
    });
  }
})();
