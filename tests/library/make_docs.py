#!/usr/bin/python3
"""Writes the library tests' documents into the folder given as the only argument: PDFs drawn
with cairo, DOCX, ODT, XLSX and PPTX zip containers, and a zip whose entry passes the 100 MB cap."""

import os
import sys
import zipfile

import cairo

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def pdf(name, pages, image_only=False):
    surface = cairo.PDFSurface(os.path.join(out, name), 400, 400)
    ctx = cairo.Context(surface)
    for lines in pages:
        if image_only:
            ctx.rectangle(20, 20, 200, 100)
            ctx.set_source_rgb(0.2, 0.4, 0.6)
            ctx.fill()
        ctx.set_source_rgb(0, 0, 0)
        ctx.select_font_face("DejaVu Sans")
        ctx.set_font_size(12)
        y = 40
        for line in lines:
            ctx.move_to(20, y)
            ctx.show_text(line)
            y += 16
        ctx.show_page()
    surface.finish()


pdf("three.pdf", [["First page about lighthouses and the sea."],
                  [],
                  ["Third page: the keeper trimmed the wick every night, with the",
                   "oil-", "lamp burning till dawn, North-", "East winds."]])
pdf("scan.pdf", [[]], image_only=True)

docx_xml = (
    '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="x"><w:body>'
    "<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"
    '<w:p><w:r><w:t xml:space="preserve">Tom &amp; Jerry</w:t><w:tab/><w:t>tabbed</w:t></w:r></w:p>'
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p></w:tc>"
    "<w:tc><w:p><w:r><w:t>B</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    "</w:body></w:document>")
with zipfile.ZipFile(os.path.join(out, "report.docx"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("word/document.xml", docx_xml)

odt_xml = (
    '<?xml version="1.0" encoding="UTF-8"?><office:document-content><office:body><office:text>'
    "<text:h>Title</text:h><text:p>one<text:tab/>two<text:tab />three</text:p>"
    '<text:p>a<text:s/>b<text:s text:c="3"/>c</text:p></office:text></office:body></office:document-content>')
with zipfile.ZipFile(os.path.join(out, "notes.odt"), "w", zipfile.ZIP_STORED) as z:
    z.writestr("mimetype", "application/vnd.oasis.opendocument.text")
    z.writestr("content.xml", odt_xml)

for name, entry in (("sheet.xlsx", "xl/workbook.xml"), ("slides.pptx", "ppt/presentation.xml")):
    with zipfile.ZipFile(os.path.join(out, name), "w") as z:
        z.writestr(entry, "<x/>")

with zipfile.ZipFile(os.path.join(out, "nodoc.docx"), "w") as z:
    z.writestr("other.xml", "<x/>")

# word/document.xml of 100,000,050 bytes: the text run past the cap is never read.
head = "<w:document><w:p><w:r><w:t>kept head</w:t></w:r></w:p>"
tail = "<w:p><w:r><w:t>lost tail</w:t></w:r></w:p></w:document>"
pad = 100_000_050 - len(head) - len(tail)
with zipfile.ZipFile(os.path.join(out, "huge.docx"), "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("word/document.xml", "w", force_zip64=True) as f:
        f.write(head.encode())
        block = b" " * (1 << 20)
        left = pad
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
        f.write(tail.encode())
