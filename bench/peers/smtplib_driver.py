#!/usr/bin/python3
"""Sends one workload with Python's smtplib over one SMTP connection, one send_message per copy.

  smtplib_driver.py w1|w2|w3 HOST PORT FOLDER [--starttls CAFILE]      (FOLDER as make_workloads.py wrote it)

Messages are built with the email package, the way a script would: W1 one message per table
row with the two placeholders filled in; W2 one message sent to 25 addresses at a time; W3 one
message carrying attachment.bin base64-encoded, its To line changed for each address (built once,
as the program encodes the attachment once). With --starttls the session is secured with
starttls() before the first message, trusting the authority in CAFILE and checking the host's
name. Exits 0 when every copy was accepted.
"""
import smtplib
import ssl
import sys
from email.message import EmailMessage

SENDER = "Bench Sender <sender@bench.test>"
SUBJECT = "Quarterly letter"
BATCH = 25


def read_lines(path):
    with open(path, encoding="ascii") as f:
        return [line.rstrip("\r\n") for line in f if line.strip()]


def body(folder):
    # The body of the program's own message file: what follows the header block's empty line.
    with open(f"{folder}/w1.msg", encoding="ascii", newline="") as f:
        text = f.read()
    return text.split("\r\n\r\n", 1)[1].replace("\r\n", "\n")


def message(to, text):
    msg = EmailMessage()
    msg["From"] = SENDER
    msg["To"] = to
    msg["Subject"] = SUBJECT
    msg.set_content(text, cte="7bit")
    return msg


def copies(workload, folder):
    text = body(folder)
    if workload == "w1":
        rows = read_lines(f"{folder}/w1.csv")[2:]
        for row in rows:
            first, address, city = row.split(";")
            personal = text.replace("FirstName", first).replace("City", city)
            yield message(f"{first} <{address}>", personal), [address]
    elif workload == "w2":
        addresses = read_lines(f"{folder}/w2.txt")
        msg = message("Members <members@bench.test>", text)
        for at in range(0, len(addresses), BATCH):
            yield msg, addresses[at:at + BATCH]
    else:
        with open(f"{folder}/attachment.bin", "rb") as f:
            data = f.read()
        msg = message("<>", text)
        msg.add_attachment(data, maintype="application", subtype="octet-stream",
                           filename="attachment.bin")
        del data
        for address in read_lines(f"{folder}/w3.txt"):
            msg.replace_header("To", f"<{address}>")
            yield msg, [address]


def main():
    workload, host, port, folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    options = sys.argv[5:]
    if options and (len(options) != 2 or options[0] != "--starttls"):
        sys.exit("usage: smtplib_driver.py w1|w2|w3 HOST PORT FOLDER [--starttls CAFILE]")
    with smtplib.SMTP(host, port, timeout=120) as smtp:
        if options:
            smtp.starttls(context=ssl.create_default_context(cafile=options[1]))
        for msg, recipients in copies(workload, folder):
            refused = smtp.send_message(msg, from_addr="sender@bench.test", to_addrs=recipients)
            if refused:
                sys.exit(f"refused: {refused}")


if __name__ == "__main__":
    main()
