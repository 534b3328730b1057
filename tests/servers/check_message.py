#!/usr/bin/python3
"""Reads one received message with Python's email package and writes what a mail program would
show of it into OUTDIR:

  headers      "Name: value" for To, From, Subject, Cc (decoded), one a line
  fields       "Name: value" for every field of the message's own header block, in order, as
               the parser reads it (unfolded, encoded words decoded), one a line
  text         the text part, transfer encoding undone, as bytes
  text.type    its content type and charset (RFC 2045 defaults when unlabelled)
  attachment-N the N-th attachment (from 1), decoded; attachment-N.name its file name
  names        "Name: display name <address>" for each mailbox of From, To and Cc, one a line
  header-defects  what the parser found wrong in those headers, in Subject, and in each
               attachment's Content-Disposition and Content-Description, one a line (empty when
               nothing)

Exits 1, naming them, when the parser found defects anywhere in the message.
"""
import email
import email.policy
import os
import sys


def main():
    message_path, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with open(message_path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    defects = [(part.get_content_type(), d) for part in msg.walk() for d in part.defects]
    if defects:
        print("defects:", defects)
        return 1
    with open(os.path.join(out, "headers"), "w", encoding="utf-8", errors="backslashreplace") as f:
        for name in ("To", "From", "Subject", "Cc"):
            if msg[name] is not None:
                f.write(f"{name}: {msg[name]}\n")
    with open(os.path.join(out, "fields"), "w", encoding="utf-8", errors="backslashreplace") as f:
        for name, value in msg.items():
            f.write(f"{name}: {value}\n")
    header_defects = []
    with open(os.path.join(out, "names"), "w", encoding="utf-8", errors="backslashreplace") as f:
        for name in ("From", "To", "Cc"):
            for address in getattr(msg[name], "addresses", ()):
                f.write(f"{name}: {address.display_name} <{address.addr_spec}>\n")
    for name in ("From", "To", "Cc", "Subject"):
        if msg[name] is not None:
            header_defects += [f"{name}: {d}" for d in msg[name].defects]
    text = None
    attachments = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment":
            attachments.append(part)
        elif text is None:
            text = part
    if text is None:
        print("no text part")
        return 1
    with open(os.path.join(out, "text"), "wb") as f:
        f.write(text.get_payload(decode=True))
    with open(os.path.join(out, "text.type"), "w") as f:
        f.write(f"{text.get_content_type()}; charset={text.get_content_charset('us-ascii')}")
    for part in attachments:
        for name in ("Content-Disposition", "Content-Description"):
            if part[name] is not None:
                header_defects += [f"{name}: {d}" for d in part[name].defects]
    with open(os.path.join(out, "header-defects"), "w", encoding="utf-8") as f:
        f.write("".join(d + "\n" for d in header_defects))
    for n, part in enumerate(attachments, 1):
        with open(os.path.join(out, f"attachment-{n}"), "wb") as f:
            f.write(part.get_payload(decode=True))
        with open(os.path.join(out, f"attachment-{n}.name"), "w", encoding="utf-8", errors="backslashreplace") as f:
            f.write(part.get_filename() or "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
