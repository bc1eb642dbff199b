#!/usr/bin/env python3
"""A slow update server for screenshots taken during a download.

  slow_server.py FOLDER PORT_FILE [BYTES_PER_SECOND]

Writes a release into FOLDER (VERSION.XML, 2.0.0.0/UPDATE.XML and its files, some with long
Cyrillic names) and serves it on 127.0.0.1 at a free port, which it writes to PORT_FILE.
Each transfer is held to BYTES_PER_SECOND (default 256 KiB/s), so that a run lasts long
enough to be looked at; killing the server cuts the transfers in flight.
"""
import hashlib
import http.server
import os
import sys
import time

folder, port_file = sys.argv[1], sys.argv[2]
rate = int(sys.argv[3]) if len(sys.argv) > 3 else 256 * 1024
version = "2.0.0.0"

files = {}
for i in range(1, 25):
    if i % 4 == 0:
        name = "Данные\\Архив отчётов за 2024 год\\Квартальный отчёт по филиалу номер %d.dat" % i
    else:
        name = "data\\part%02d.bin" % i
    files[name] = bytes((i * 7 + j) % 251 for j in range(256)) * (4 * 1024 + i * 512)

release = os.path.join(folder, version)
entries, dirs = [], set()
for name, body in files.items():
    path = os.path.join(release, *name.split("\\"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(body)
    parts = name.split("\\")[:-1]
    for n in range(1, len(parts) + 1):
        dirs.add("\\".join(parts[:n]) + "\\")
    entries.append("\t\t<FILE>\r\n\t\t\t<NAME>%s</NAME>\r\n\t\t\t<MD5>%s</MD5>\r\n\t\t\t<SIZE>%d</SIZE>\r\n\t\t</FILE>\r\n"
                   % (name, hashlib.md5(body).hexdigest().upper(), len(body)))
manifest = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<UPDATE>\r\n\t<ZGLV>\r\n\t\t<UPD_EXE_VERSION>1.0.0.0"
            "</UPD_EXE_VERSION>\r\n\t\t<NUM_FILES>%d</NUM_FILES>\r\n\t</ZGLV>\r\n\t<FILELIST>\r\n%s\t</FILELIST>\r\n"
            "\t<DIRS>\r\n%s\t</DIRS>\r\n</UPDATE>\r\n"
            % (len(files), "".join(entries), "".join("\t\t<DIR>%s</DIR>\r\n" % d for d in sorted(dirs))))
with open(os.path.join(release, "UPDATE.XML"), "w", encoding="utf-8", newline="") as f:
    f.write(manifest)
with open(os.path.join(folder, "VERSION.XML"), "w", newline="") as f:
    f.write("<?xml version=\"1.0\"?>\r\n<VERSION>\r\n\t<CURRENT_VERSION>%s</CURRENT_VERSION>\r\n"
            "\t<UPDATE_EXE_VERSION>1.0.0.0</UPDATE_EXE_VERSION>\r\n</VERSION>\r\n" % version)


class SlowHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def copyfile(self, source, outputfile):
        chunk = max(rate // 10, 1)
        while True:
            data = source.read(chunk)
            if not data:
                return
            outputfile.write(data)
            time.sleep(len(data) / rate)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowHandler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
