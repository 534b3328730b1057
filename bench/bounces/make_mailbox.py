#!/usr/bin/python3
"""Fills a Maildir (new/) with MESSAGES messages of which BOUNCES are delivery status
notifications shaped as Postfix writes them (each for an address of its own, bounceN@bench.test),
spread evenly; the others are ordinary messages of about 4 KiB, some looking like bounces in
their text. With JOURNAL, also writes there the journal of the run the bounces answer: a run from
sender@bench.test that handed each bounced address a copy a day ago.
Usage: make_mailbox.py MAILDIR MESSAGES BOUNCES [JOURNAL]"""
import json
import os
import sys
import time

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
Message-ID: <welcome.{n}@bench.test>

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


def write_journal(path, bounces):
    at = int(time.time() * 1000) - 24 * 3600 * 1000
    with open(path, "w") as f:
        f.write(json.dumps({"copySize": 0, "from": "sender@bench.test", "journal": 1, "list": "bench.lst",
                            "message": "welcome", "program": "quillet", "recipients": "./members.csv",
                            "sources": [], "started": "2026-01-01T00:00:00Z"}, separators=(",", ":")) + "\n")
        for n in range(bounces):
            f.write(f'{{"copy":{n + 1},"state":"handing","at":{at + n},"rcpt":1}}\n')
            f.write(f'{{"copy":{n + 1},"state":"delivered","recipients":[["bounce{n}@bench.test","250 2.1.5 Ok"]],'
                    f'"data":"250 2.0.0 Ok"}}\n')
    os.utime(path, (at / 1000 + bounces / 1000, at / 1000 + bounces / 1000))


def main():
    maildir, messages, bounces = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if len(sys.argv) > 4:
        write_journal(sys.argv[4], bounces)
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
