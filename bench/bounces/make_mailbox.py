#!/usr/bin/python3
"""Fills a Maildir (new/) with MESSAGES messages of which BOUNCES are delivery status
notifications shaped as Postfix writes them (each for an address of its own, bounceN@bench.test),
spread evenly; the others are ordinary messages of about 4 KiB, some looking like bounces in
their text. Usage: make_mailbox.py MAILDIR MESSAGES BOUNCES"""
import os
import sys

REPORT = """Return-Path: <>
Delivered-To: sender@bench.test
From: Mail Delivery System <MAILER-DAEMON@bench.test>
Subject: Undelivered Mail Returned to Sender
To: sender@bench.test
MIME-Version: 1.0
Content-Type: multipart/report; report-type=delivery-status;
\tboundary="B{n}/mx.bench.test"

This is a MIME-encapsulated message.

--B{n}/mx.bench.test
Content-Description: Notification
Content-Type: text/plain; charset=us-ascii

I'm sorry to have to inform you that your message could not
be delivered to one or more recipients. It's attached below.

<bounce{n}@bench.test>: unknown user: "bounce{n}@bench.test"

--B{n}/mx.bench.test
Content-Description: Delivery report
Content-Type: message/delivery-status

Reporting-MTA: dns; mx.bench.test
Arrival-Date: Sun, 13 Dec 2026 11:00:00 +0000 (UTC)

Final-Recipient: rfc822; bounce{n}@bench.test
Original-Recipient: rfc822;bounce{n}@bench.test
Action: failed
Status: 5.1.1
Diagnostic-Code: X-Postfix; unknown user: "bounce{n}@bench.test"

--B{n}/mx.bench.test
Content-Description: Undelivered Message
Content-Type: message/rfc822

From: Club <sender@bench.test>
To: bounce{n}@bench.test
Subject: Welcome
Message-ID: <q.none.{n}@bench.test>

{body}
--B{n}/mx.bench.test--
"""

ORDINARY = """From: Friend {n} <friend{n}@bench.test>
To: sender@bench.test
Subject: Message {n}
Message-ID: <m{n}@bench.test>

{body}
Action: failed
Status: 5.1.1
"""


def main():
    maildir, messages, bounces = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    line = "The quick brown fox jumps over the lazy dog, again and again and again.\n"
    body = line * 50
    every = messages / bounces if bounces else messages + 1
    made = 0
    for i in range(messages):
        is_bounce = made < bounces and i >= made * every
        text = (REPORT if is_bounce else ORDINARY).format(n=made if is_bounce else i, body=body)
        made += is_bounce
        with open(os.path.join(maildir, "new", f"{i:06d}.M{i}P1.bench"), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
