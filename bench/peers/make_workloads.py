#!/usr/bin/python3
"""Writes the three throughput workloads into a folder, in the forms each client takes.

  make_workloads.py FOLDER PORT [--recipients 10000] [--copies 100] [--attachment-mib 10]

W1 personalized: w1.csv (a delimited table: FirstName;Email;City), w1.msg whose 2 KiB body holds
    the placeholders FirstName and City, w1.lst (one copy per row).
W2 batch: w2.txt (one address per line), w2.msg (the same body), w2.lst (25 recipients a copy).
W3 attachment: w3.txt (COPIES addresses), attachment.bin (random bytes), w3.msg naming it,
    w3.lst (one recipient a copy).
source-w1.eml, source-w2.eml, source-w3.eml: one copy of each as smtp-source -F sends it (LF line
    ends; it adds the CR), built with the email package like the smtplib driver's messages.

Addresses are user00001@sink.bench.test and so on; the sink accepts and discards them all.
"""
import argparse
import os
import random
from email.message import EmailMessage
from email.policy import SMTP

SENDER = "Bench Sender <sender@bench.test>"
SENDER_ADDRESS = "sender@bench.test"
SUBJECT = "Quarterly letter"
BODY_BYTES = 2048
COLUMNS = ("FirstName", "Email", "City")
NAMES = ("Ada", "Alan", "Grace", "Edsger", "Barbara", "Donald", "Frances", "John")
PLACES = ("London", "Manchester", "New York", "Rotterdam", "Boston", "Stanford", "Paris", "Oslo")

# Plain ASCII words, none of them holding a column name, so only the two placeholders change.
WORDS = ("the meeting room schedule moves to the second floor from next week and "
         "members who booked a slot keep it while the new tables arrive by train on "
         "monday so bring your own chair if you come early and tell the desk").split()


def body_text():
    """About 2 KiB of lines under 72 characters (no quoted-printable), CR LF ends, two placeholders."""
    rng = random.Random(9)
    lines = ["Dear FirstName,", "", "this letter goes to every member in City.", ""]
    size = sum(len(line) + 2 for line in lines) + len("Kind regards,\r\nThe office\r\n")
    while True:
        line = " ".join(rng.choice(WORDS) for _ in range(10)).capitalize() + "."
        if size + len(line) + 2 > BODY_BYTES:
            break
        lines.append(line)
        size += len(line) + 2
    lines.append("x" * max(0, BODY_BYTES - size - 2))   # pad to the size exactly
    lines += ["Kind regards,", "The office"]
    text = "\r\n".join(lines) + "\r\n"
    return text


def address(i):
    return f"user{i:05d}@sink.bench.test"


def write(path, text, newline="\r\n"):
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(text.replace("\r\n", "\n").replace("\n", newline))


def message_file(attachments=()):
    """A message definition as the program stores it: header block, attachment paths, body."""
    header = [
        "Date: 12 Dec 26 09:00 GMT",
        "From: " + SENDER,
        "To: ",
        "Subject: " + SUBJECT,
        "Priority: normal",
        "MIME-Version: 1.0",
    ]
    if attachments:
        header.append('Content-type: Multipart/Mixed; boundary="=====Message-Boundary-4711===="')
    header += ["X-dazed: 1", "X-mailer: ", ""]
    text = "\r\n".join(header) + "\r\n"
    if attachments:
        text += "\r\n".join(attachments) + "\r\n\r\n"
    return text + body_text()


def email_message(to, body, attachment=None):
    msg = EmailMessage()
    msg["From"] = SENDER
    msg["To"] = to
    msg["Subject"] = SUBJECT
    msg.set_content(body.replace("\r\n", "\n"), cte="7bit")
    if attachment is not None:
        msg.add_attachment(attachment, maintype="application", subtype="octet-stream",
                           filename="attachment.bin")
    return msg


def source_file(path, msg):
    # smtp-source reads lines and ends each with CR LF itself.
    with open(path, "wb") as f:
        f.write(msg.as_bytes(policy=SMTP).replace(b"\r\n", b"\n"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("port", type=int)
    parser.add_argument("--recipients", type=int, default=10000)
    parser.add_argument("--copies", type=int, default=100)
    parser.add_argument("--attachment-mib", type=int, default=10)
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    os.chdir(args.folder)
    server = f"127.0.0.1:{args.port}"

    def list_file(name, copy_size, message):
        # Flag 0 (SMTP), server[:copy size], no POP server, no user (no AUTH), no password.
        write(name, "\r\n".join(["0", f"{server}:{copy_size}", "", "", "", message]))

    rows = ["Delimiter=;", ";".join(COLUMNS)]
    for i in range(1, args.recipients + 1):
        rows.append(f"{NAMES[i % len(NAMES)]};{address(i)};{PLACES[i % len(PLACES)]}")
    write("w1.csv", "\r\n".join(rows) + "\r\n")
    write("w1.msg", message_file())
    list_file("w1.lst", 1, "w1.msg")

    write("w2.txt", "\r\n".join(address(i) for i in range(1, args.recipients + 1)) + "\r\n")
    write("w2.msg", message_file())
    list_file("w2.lst", 25, "w2.msg")

    with open("attachment.bin", "wb") as f:
        f.write(random.Random(3).randbytes(args.attachment_mib * 1024 * 1024))
    write("w3.txt", "\r\n".join(address(i) for i in range(1, args.copies + 1)) + "\r\n")
    write("w3.msg", message_file(["attachment.bin"]))
    list_file("w3.lst", 1, "w3.msg")

    body = body_text()
    personal = body.replace("FirstName", NAMES[1]).replace("City", PLACES[1])
    source_file("source-w1.eml", email_message(f"{NAMES[1]} <{address(1)}>", personal))
    source_file("source-w2.eml", email_message("Members <members@bench.test>", body))
    with open("attachment.bin", "rb") as f:
        data = f.read()
    source_file("source-w3.eml", email_message(f"<{address(1)}>", body, data))


if __name__ == "__main__":
    main()
