#!/usr/bin/python3
"""Reads one HTML or Markdown copy with Python's email package and its HTML part with
html.parser, and writes into OUTDIR what a mail program would make of it:

  structure   every part's content type in the order the parser walks them, indented by depth
  plain       the text/plain part, decoded, as UTF-8; plain.charset its charset
  html        the text/html part, decoded, as UTF-8
  html-text   the text html.parser finds outside head, script and style, one data run a line
  html-tags   every start tag html.parser sees, one a line
  links       the href of every <a>, one a line, as the parser unescapes it
  images      the src of every <img>, one a line
  cid-ID      the decoded bytes of the part whose Content-ID is <ID>
  attachment-N  the N-th attachment, decoded
  headers     every header line of the top level, "Name: value", one a line

Exits 1, naming them, when the email parser found a defect anywhere, when a body line is
longer than 78 characters (a header line than 998), or when the message has no text/html part.
"""
import email
import email.policy
import html.parser
import os
import sys


class Reader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.hidden = 0
        self.text, self.tags, self.links, self.images = [], [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attrs = dict(attrs)
        if tag in ("head", "script", "style"):
            self.hidden += 1
        if tag == "a" and "href" in attrs:
            self.links.append(attrs["href"])
        if tag == "img" and "src" in attrs:
            self.images.append(attrs["src"])

    def handle_endtag(self, tag):
        if tag in ("head", "script", "style") and self.hidden:
            self.hidden -= 1

    def handle_data(self, data):
        if not self.hidden and data.strip():
            self.text.append(data.strip())


def main():
    path, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    raw = open(path, "rb").read()
    # What the sendmail interface takes has LF line ends, which the mail system makes CR LF.
    if b"\r\n" not in raw:
        raw = raw.replace(b"\n", b"\r\n")
    # The composer's lines: the body's. Header lines are the author's and need only stay legal.
    head, _, body = raw.partition(b"\r\n\r\n")
    long_lines = [n for n, line in enumerate(body.split(b"\r\n"), 1) if len(line) > 78]
    long_lines += [n for n, line in enumerate(head.split(b"\r\n"), 1) if len(line) > 998]
    if long_lines:
        print("lines too long:", long_lines[:5])
        return 1
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = [(part.get_content_type(), d) for part in msg.walk() for d in part.defects]
    if defects:
        print("defects:", defects)
        return 1

    structure = []

    def walk(part, depth):
        structure.append("  " * depth + part.get_content_type())
        if part.is_multipart():
            for child in part.iter_parts():
                walk(child, depth + 1)

    walk(msg, 0)
    with open(os.path.join(out, "structure"), "w") as f:
        f.write("\n".join(structure) + "\n")
    with open(os.path.join(out, "headers"), "w", encoding="utf-8", errors="backslashreplace") as f:
        for name, value in msg.items():
            f.write(f"{name}: {value}\n")

    plain = html_part = None
    attachments = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment":
            attachments.append(part)
        elif part.get_content_type() == "text/plain" and plain is None:
            plain = part
        elif part.get_content_type() == "text/html" and html_part is None:
            html_part = part
        if part["Content-ID"]:
            cid = part["Content-ID"].strip().strip("<>")
            with open(os.path.join(out, "cid-" + cid), "wb") as f:
                f.write(part.get_payload(decode=True))
    if html_part is None or plain is None:
        print("no text/plain or text/html part")
        return 1
    with open(os.path.join(out, "plain"), "w", encoding="utf-8") as f:
        f.write(plain.get_content())
    with open(os.path.join(out, "plain.charset"), "w") as f:
        f.write(plain.get_content_charset("us-ascii"))
    html_text = html_part.get_content()
    with open(os.path.join(out, "html"), "w", encoding="utf-8") as f:
        f.write(html_text)
    reader = Reader()
    reader.feed(html_text)
    reader.close()
    for name, items in (("html-text", reader.text), ("html-tags", reader.tags), ("links", reader.links),
                        ("images", reader.images)):
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write("".join(item + "\n" for item in items))
    for n, part in enumerate(attachments, 1):
        with open(os.path.join(out, f"attachment-{n}"), "wb") as f:
            f.write(part.get_payload(decode=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
