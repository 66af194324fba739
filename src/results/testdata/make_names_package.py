#!/usr/bin/env python3
# Writes names_package.zip: a correct upload package made by Python's
# zipfile, whose folder and member names go beyond Latin-1 (Chinese,
# Japanese, an emoji outside the Basic Multilingual Plane). zipfile sets the
# UTF-8 flag on such names, as other writers do. Writes to the path given,
# else to names_package.zip in the current folder.
import hashlib, json, sys, zipfile

def h(b): return hashlib.sha256(b).hexdigest()

folder = "Dell_机架式服务器_A1_tsr_20261201-100000"
main_name = "診断ログ_😀.zip"
main = b"x" * 5000
manifest = {"schema": "kestrov.manifest/1", "tool": {"name": "Kestrovan Center", "version": "0.1.0-beta.1"},
  "collected_at": "2026-12-01T10:00:00+08:00", "customer": "演示医院",
  "batch_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "device": {"type": "server", "vendor": "Dell", "model": "机架式服务器", "serial": "A1",
             "controller": {"type": "iDRAC", "firmware": "7"}},
  "log": {"type": "dell.idrac.tsr", "method": "redfish-oem"},
  "files": [{"name": main_name, "size": len(main), "sha256": h(main), "role": "main"}],
  "redaction": {"applied": False}}
mtext = json.dumps(manifest, indent=2, ensure_ascii=False).encode()
pkg = {"schema": "kestrov.package/1", "package_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  "created_at": "2026-12-15T10:04:05+08:00", "tool": {"name": "Kestrovan Center", "version": "0.1.0-beta.1"},
  "customer": "演示医院", "batch_ids": ["0f8fad5b-d9cb-469f-a165-70867728950e"],
  "devices": [{"dir": folder, "log_type": "dell.idrac.tsr", "files": [
    {"name": "manifest.json", "size": len(mtext), "sha256": h(mtext), "role": "manifest"},
    {"name": main_name, "size": len(main), "sha256": h(main), "role": "main"}]}]}
with zipfile.ZipFile(sys.argv[1] if len(sys.argv) > 1 else "names_package.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in ((folder + "/manifest.json", mtext), (folder + "/" + main_name, main),
                       ("package.json", json.dumps(pkg, indent=2, ensure_ascii=False).encode())):
        info = zipfile.ZipInfo(name, date_time=(2026, 12, 15, 10, 4, 4))
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, data)
