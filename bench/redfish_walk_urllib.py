# The reference for bench_redfish_snapshot: Python's own HTTP client (the
# http.client connection under urllib) walking the same Redfish resources one
# after another over one kept-alive HTTPS connection with one session.
#   redfish_walk_urllib.py HOST PORT USER PASSWORD PATHS_FILE
import http.client
import json
import ssl
import sys
import time

host, port, user, password, paths_file = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
paths = [p for p in open(paths_file, encoding="utf-8").read().split("\n") if p]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection(host, port, context=ctx, timeout=60)
conn.request("POST", "/redfish/v1/SessionService/Sessions", body=json.dumps({"UserName": user, "Password": password}),
             headers={"Content-Type": "application/json"})
r = conn.getresponse()
r.read()
token, session = r.getheader("X-Auth-Token"), r.getheader("Location")
t0 = time.perf_counter()
read = 0
for p in paths:
    conn.request("GET", p, headers={"X-Auth-Token": token, "Accept": "application/json"})
    r = conn.getresponse()
    body = r.read()
    if r.status == 200:
        json.loads(body)
        read += 1
elapsed = time.perf_counter() - t0
conn.request("DELETE", session, headers={"X-Auth-Token": token})
conn.getresponse().read()
print(f"{elapsed:.3f} {read}")
