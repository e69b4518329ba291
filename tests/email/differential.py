#!/usr/bin/env python3
"""Builds varied MIME messages with Python's standard email package and records what Python's
own parser reads back from their bytes, so that our parser can be compared with an independent
one.

Usage: differential.py OUTPUT_DIR

Writes OUTPUT_DIR/NAME.eml for every message and OUTPUT_DIR/manifest.json: a list of
{"name", "subject", "from_address", "from_name", "to", "cc", "text", "html", "attachments"}
where text/html are the first plain-text and HTML bodies (or null) and every attachment is
{"filename", "content_type", "size", "sha256"}.
"""

import hashlib
import json
import os
import random
import re
import sys
from email import policy
from email.headerregistry import Address, Group
from email.message import EmailMessage
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.header import Header, decode_header, make_header
from email.parser import BytesParser
from email import encoders
from email.utils import formataddr


CRLF = policy.SMTP  # what mail libraries put on the wire
LF = policy.default  # what files and some local tools produce


# ---- what Python reads back ---------------------------------------------------------------------

def is_attachment(part):
    return part.get_content_disposition() == "attachment"


def body_and_attachment_parts(message):
    """Bodies and attachments under the rule the capture tool uses: a part marked as an
    attachment is one; plain-text and HTML parts are bodies (the first of each kind counts);
    every other leaf and every attached message is an attachment. The rule is ours, not
    Python's (Python's iter_attachments() skips the root of a multipart/related, for example),
    so it is applied here to Python's tree: what is compared is how the two parsers read the
    structure, the names, the types and the decoded contents."""
    text = html = None
    attachments = []

    def walk(part):
        nonlocal text, html
        if part.get_content_maintype() == "multipart" and part.is_multipart():
            for child in part.get_payload():
                walk(child)
            return
        if part.get_content_type() == "message/rfc822" and part.is_multipart():
            attachments.append(part)
            return
        if not is_attachment(part):
            if part.get_content_type() == "text/plain":
                if text is None:
                    text = part
                return
            if part.get_content_type() == "text/html":
                if html is None:
                    html = part
                return
        attachments.append(part)

    walk(message)
    return text, html, attachments


def attachment_view(part, used_policy):
    filename = utf8(part.get_filename() or "attachment")
    if "content-type" in part:
        content_type = part.get_content_type()
    else:
        content_type = "application/octet-stream"
    if part.get_content_type() == "message/rfc822" and part.is_multipart():
        # Python keeps the attached message parsed; rendered again with the policy it was
        # written with, it gives back the bytes that were sent.
        content = part.get_payload(0).as_bytes(policy=used_policy)
    elif part.get_content_maintype() == "text" and "content-type" in part:
        content = part.get_content().encode("utf-8")
    else:
        content = part.get_payload(decode=True) or b""
    return {
        "filename": filename,
        "content_type": content_type,
        "size": len(content),
        "sha256": hashlib.sha256(content).hexdigest(),
    }


def utf8(text):
    """Python's bytes parser keeps raw 8-bit header octets as surrogate escapes rather than
    reading them as UTF-8 (RFC 6532); this reads them as UTF-8, as any mail client does."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8")


STRUCTURED = {name.lower(): name for name in (
    "From", "To", "Cc", "Reply-To", "Sender", "Date", "Content-Type", "Content-Disposition",
    "List-Unsubscribe", "Received")}


def read_back(data, used_policy):
    message = BytesParser(policy=used_policy).parsebytes(data)
    view = {}
    subject = message["subject"]
    view["subject"] = utf8(str(subject)) if subject is not None and str(subject) else None
    sender = message["from"]
    mailbox = sender.addresses[0] if sender is not None and sender.addresses else None
    view["from_address"] = utf8(mailbox.addr_spec) if mailbox else None
    view["from_name"] = utf8(mailbox.display_name) if mailbox else None
    for field in ("to", "cc"):
        header = message[field]
        view[field] = ([utf8(a.addr_spec) for a in header.addresses] if header is not None
                       else None)
    # The header map's structured fields: each occurrence unfolded, its encoded words decoded, by
    # the email package's own decoder.
    view["headers"] = {}
    for name, value in message.raw_items():
        if name.lower() in STRUCTURED:
            value = utf8(re.sub(r"\r?\n(?=[ \t])", "", str(value))).strip()
            if "=?" in value:
                value = str(make_header(decode_header(value)))
            view["headers"].setdefault(STRUCTURED[name.lower()], []).append(value)
    text, html, attachments = body_and_attachment_parts(message)
    view["text"] = text.get_content() if text is not None else None
    view["html"] = html.get_content() if html is not None else None
    view["attachments"] = [attachment_view(part, used_policy) for part in attachments]
    return view


# ---- the messages -------------------------------------------------------------------------------

def headers(message, subject, sender, to, cc=None):
    message["Subject"] = subject
    message["From"] = sender
    message["To"] = to
    if cc:
        message["Cc"] = cc


def plain_ascii():
    m = EmailMessage()
    headers(m, "Plain report", "reports@example.com", "dev@example.com")
    m.set_content("Hello,\nthe nightly build passed.\nhttps://ci.example.com/build/42\n")
    return m


def alternative_utf8():
    m = EmailMessage()
    headers(m, "Bestätigung Ihrer Bestellung Nr. 4711 – vielen Dank für Ihren Einkauf bei uns",
            Address("Jürgen Müller", "juergen", "example.de"),
            [Address("Zoë Ångström", "zoe", "example.se"), Address("", "ops", "example.com")],
            Address("Søren", "soren", "example.dk"))
    m.set_content("Grüße aus Köln!\nIhre Bestellung ist unterwegs: €42,00\n")
    m.add_alternative("<html><body><p>Grüße aus <b>Köln</b>!</p>"
                      "<p>Ihre Bestellung: €42,00</p></body></html>", subtype="html")
    return m


def mixed_binary_attachment(rng):
    m = EmailMessage()
    headers(m, "Invoice", "billing@example.com", "customer@example.com")
    m.set_content("Your invoice is attached.\n")
    m.add_attachment(bytes(rng.getrandbits(8) for _ in range(3000)), maintype="application",
                     subtype="pdf", filename="invoice-2024.pdf")
    m.add_attachment(b"", maintype="application", subtype="octet-stream", filename="empty.bin")
    return m


def non_ascii_filenames(rng):
    m = EmailMessage()
    headers(m, "Fichiers joints", "bureau@example.fr", "équipe@example.fr")
    m.set_content("Voir les pièces jointes.\n")
    m.add_attachment(bytes(rng.getrandbits(8) for _ in range(700)), maintype="image",
                     subtype="jpeg", filename="été à Zürich.jpg")
    m.add_attachment("Ligne une\nLigne deux – fin\n", subtype="plain",
                     filename="notes résumé.txt")
    return m


def newsletter_with_inline_images(rng):
    # mixed { alternative { text, related { html, image, image } }, attachment }
    m = EmailMessage()
    headers(m, "Our spring newsletter 🌸", formataddr(("News Team", "news@example.com")),
            "Readers: ann@example.com, bo@example.com;")
    m.set_content("Spring is here.\nRead more at https://example.com/spring.\n")
    m.add_alternative("<html><head><style>p{}</style></head><body>"
                      "<p>Spring is here.</p><img src=\"cid:logo\"><img src=\"cid:banner\">"
                      "<a href=\"https://example.com/spring\">Read more</a></body></html>",
                      subtype="html")
    html_part = m.get_payload()[1]
    html_part.add_related(bytes(rng.getrandbits(8) for _ in range(400)), maintype="image",
                          subtype="png", cid="<logo>")
    html_part.add_related(bytes(rng.getrandbits(8) for _ in range(900)), maintype="image",
                          subtype="gif", cid="<banner>", filename="banner.gif")
    m.add_attachment(b"%PDF-1.4 fake\n", maintype="application", subtype="pdf",
                     filename="spring.pdf")
    return m


def latin1_body():
    m = EmailMessage()
    headers(m, "Crème brûlée", "chef@example.fr", "gourmet@example.fr")
    m.set_content("Crème brûlée à la française, 5 €? Non: 5 ¤.\n".replace("€", "EUR"),
                  charset="iso-8859-1", cte="8bit")
    return m


def latin1_quoted_printable():
    m = EmailMessage()
    headers(m, "Señal", "a@example.es", "b@example.es")
    m.set_content("Mañana, señor. Ça va? Größe: 3×4 ½\n", charset="iso-8859-1",
                  cte="quoted-printable")
    m.add_alternative("<p>Mañana, señor.</p>", subtype="html", charset="iso-8859-1")
    return m


def latin1_encoded_subject():
    m = MIMEText("Body in Latin-1: façade\n", "plain", "iso-8859-1")
    m["Subject"] = Header("Façade à São Paulo", "iso-8859-1").encode()
    m["From"] = formataddr(("Gonçalo", "goncalo@example.br"), charset="iso-8859-1")
    m["To"] = "obra@example.br"
    return m


def html_only():
    m = EmailMessage()
    headers(m, "HTML only", "app@example.com", "user@example.com")
    m.set_content("<html><body><h1>Welcome</h1><p>Click <a href=\"https://example.com/x\">here"
                  "</a>.</p></body></html>", subtype="html")
    return m


def forwarded_message():
    inner = EmailMessage()
    headers(inner, "Original question", "asker@example.com", "support@example.com")
    inner.set_content("Is this thing on?\n")
    inner.add_attachment(b"log line\n" * 20, maintype="text", subtype="plain",
                         filename="app.log")
    outer = MIMEMultipart()
    outer["Subject"] = "Fwd: Original question"
    outer["From"] = "support@example.com"
    outer["To"] = "dev@example.com"
    outer.attach(MIMEText("See the forwarded message.\n"))
    attached = MIMEMessage(inner)
    attached.add_header("Content-Disposition", "attachment", filename="question.eml")
    outer.attach(attached)
    return outer


def windows1252_text_attachment():
    m = MIMEMultipart()
    m["Subject"] = "CSV export"
    m["From"] = "export@example.com"
    m["To"] = "finance@example.com"
    m.attach(MIMEText("Export attached.\n"))
    csv = MIMEText("name;amount\n“Café”;12,50 €\n", "csv", "windows-1252")
    csv.add_header("Content-Disposition", "attachment", filename="export.csv")
    m.attach(csv)
    page = MIMEText("<p>Bericht für Q1</p>\n", "html", "utf-8")
    page.add_header("Content-Disposition", "attachment", filename="report.html")
    m.attach(page)
    # A part that names itself only in its Content-Type, and one that names itself nowhere.
    named = MIMEBase("application", "zip", name="bundle.zip")
    named.set_payload(b"PK\x03\x04 zip bytes")
    encoders.encode_base64(named)
    m.attach(named)
    anonymous = MIMEBase("application", "octet-stream")
    anonymous.set_payload(b"\x00\x01\x02\x03")
    encoders.encode_base64(anonymous)
    m.attach(anonymous)
    return m


def random_message(rng, index):
    words = ["alpha", "Grüße", "naïve", "東京", "café", "report", "☃", "déjà", "vu", "Ærø"]
    m = EmailMessage()
    subject = " ".join(rng.choice(words) for _ in range(rng.randint(1, 12)))
    to = [Address(rng.choice(["", "Ann", "Bø"]), "user%d" % i, "example.com")
          for i in range(rng.randint(1, 3))]
    cc = [Address("", "cc%d" % i, "example.org") for i in range(rng.randint(0, 2))]
    headers(m, subject, Address(rng.choice(["", "Sénder"]), "from%d" % index, "example.com"),
            to, cc)
    text = "\n".join(" ".join(rng.choice(words) for _ in range(rng.randint(0, 15)))
                     for _ in range(rng.randint(1, 20))) + "\n"
    kind = rng.choice(["text", "html", "both"])
    cte = rng.choice([None, "quoted-printable", "base64", "8bit"])
    if kind in ("text", "both"):
        m.set_content(text, cte=cte) if cte else m.set_content(text)
        if kind == "both":
            m.add_alternative("<p>" + text.replace("\n", "<br>") + "</p>", subtype="html")
    else:
        m.set_content("<div>" + text + "</div>", subtype="html")
    for n in range(rng.randint(0, 3)):
        size = rng.choice([0, 1, 57, 1000, 20000])
        m.add_attachment(bytes(rng.getrandbits(8) for _ in range(size)),
                         maintype=rng.choice(["application", "image", "audio"]),
                         subtype=rng.choice(["octet-stream", "png", "x-thing"]),
                         filename=rng.choice(["a.bin", "données %d.dat" % n, "x" * 80 + ".txt"]))
    return m


def messages(rng):
    yield "plain_ascii", plain_ascii(), CRLF
    yield "plain_ascii_lf", plain_ascii(), LF
    yield "alternative_utf8", alternative_utf8(), CRLF
    yield "mixed_binary_attachment", mixed_binary_attachment(rng), CRLF
    # A non-ASCII local part can only be written as raw UTF-8 (RFC 6532); with an ASCII-only
    # policy Python puts an encoded word into the address, which RFC 2047 forbids and which
    # Python alone decodes again.
    yield "non_ascii_filenames", non_ascii_filenames(rng), policy.SMTPUTF8
    yield "newsletter_with_inline_images", newsletter_with_inline_images(rng), CRLF
    yield "newsletter_with_inline_images_lf", newsletter_with_inline_images(rng), LF
    yield "latin1_body", latin1_body(), CRLF
    yield "latin1_quoted_printable", latin1_quoted_printable(), CRLF
    yield "latin1_encoded_subject", latin1_encoded_subject(), CRLF
    yield "html_only", html_only(), CRLF
    yield "forwarded_message", forwarded_message(), CRLF
    yield "forwarded_message_lf", forwarded_message(), LF
    yield "windows1252_text_attachment", windows1252_text_attachment(), CRLF
    for index in range(40):
        yield "random_%02d" % index, random_message(rng, index), rng.choice([CRLF, LF])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    rng = random.Random(20240401)
    manifest = []
    for name, message, used_policy in messages(rng):
        data = message.as_bytes(policy=used_policy)
        with open(os.path.join(out_dir, name + ".eml"), "wb") as f:
            f.write(data)
        view = read_back(data, used_policy)
        view["name"] = name
        manifest.append(view)
    with open(os.path.join(out_dir, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
