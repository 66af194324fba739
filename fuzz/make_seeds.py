"""Writes a small seed corpus for the fuzz targets into the given folder."""
import hashlib, io, json, sys, zipfile

out = sys.argv[1]
def h(b): return hashlib.sha256(b).hexdigest()

main = b"x" * 300
manifest = {"schema": "kestrov.manifest/1", "tool": {"name": "Kestrovan Center", "version": "0.1.0-beta.1"},
            "collected_at": "2026-12-01T10:00:00+08:00", "customer": "C",
            "batch_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
            "device": {"type": "server", "vendor": "Dell", "model": "R750", "serial": "A1",
                       "controller": {"type": "iDRAC", "firmware": "7"}},
            "log": {"type": "dell.idrac.tsr", "method": "redfish-oem"},
            "files": [{"name": "tsr.zip", "size": len(main), "sha256": h(main), "role": "main"}],
            "redaction": {"applied": False}}
mtext = json.dumps(manifest).encode()
pkg = {"schema": "kestrov.package/1", "package_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
       "created_at": "2026-12-15T10:04:05+08:00", "tool": {"name": "Kestrovan Center", "version": "x"},
       "customer": "C", "batch_ids": ["0f8fad5b-d9cb-469f-a165-70867728950e"],
       "devices": [{"dir": "dev1", "log_type": "dell.idrac.tsr", "files": [
           {"name": "manifest.json", "size": len(mtext), "sha256": h(mtext), "role": "manifest"},
           {"name": "tsr.zip", "size": len(main), "sha256": h(main), "role": "main"}]}]}

def package(damage=False, method=zipfile.ZIP_STORED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        z.writestr("dev1/manifest.json", mtext)
        z.writestr("dev1/tsr.zip", main[:-1] + b"y" if damage else main)
        z.writestr("package.json", json.dumps(pkg))
    return b.getvalue()

for name, data in [("good.zip", package()), ("deflated.zip", package(method=zipfile.ZIP_DEFLATED)),
                   ("damaged.zip", package(damage=True)), ("cut.zip", package()[:200])]:
    open(f"{out}/verify/{name}", "wb").write(data)
for name, doc in [("package.json", pkg), ("manifest.json", manifest)]:
    open(f"{out}/json/{name}", "w").write(json.dumps(doc))
open(f"{out}/json/trailing.json", "w").write(json.dumps(pkg) + "{}")

# Redactor: four cut bytes, then configuration text with secrets.
config = (b"enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0\r\n"
          b"snmp-server community PUBLIC RO\n"
          b"snmp-agent community read cipher %^%#abc def%^%#\n"
          b"   Community name: public\n"
          b"crypto isakmp key MySecretKey address 10.0.0.1\n")
for i, cuts in enumerate([b"\x00\x40\x80\xff", b"\x10\x11\x12\x13", b"\xff\xff\xff\xff"]):
    with open(f"{out}/redact/seed{i}", "wb") as f:
        f.write(cuts + config)
