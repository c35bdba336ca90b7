#!/usr/bin/python3
"""The device's mail program for test trees: takes the argument vector pusher
gives ./sendmail (-t receiver, -f sender, -smtp host[:port], -user, -pass,
-sub subject, -M text, -attach path; -auth, +bc, +cc and -ehlo are flags) and
submits one message by SMTP, with the attachment as a JPEG part."""
import email.message
import os
import smtplib
import sys


def main(argv):
    opts, flags = {}, set()
    takes = {"-t", "-f", "-smtp", "-user", "-pass", "-sub", "-M", "-attach", "-port"}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in takes and i + 1 < len(argv):
            opts[a] = argv[i + 1]
            i += 2
        else:
            flags.add(a)
            i += 1
    host, _, port = opts.get("-smtp", "").partition(":")
    msg = email.message.EmailMessage()
    msg["From"] = opts.get("-f", "")
    msg["To"] = opts.get("-t", "")
    msg["Subject"] = opts.get("-sub", "")
    msg.set_content(opts.get("-M", ""))
    attach = opts.get("-attach")
    if attach:
        with open(attach, "rb") as f:
            msg.add_attachment(f.read(), maintype="image", subtype="jpeg", filename=os.path.basename(attach))
    with smtplib.SMTP(host or "127.0.0.1", int(port or 25), timeout=30) as s:
        s.send_message(msg)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
