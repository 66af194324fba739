"""Fetches one command's output from a Cisco IOS-style device with netmiko.

Reference for bench_netcollect: prints the size of what send_command
returned. Usage: netmiko_fetch.py HOST PORT USER PASSWORD COMMAND
"""
import sys

from netmiko import ConnectHandler


def main():
    host, port, user, password, command = sys.argv[1:6]
    conn = ConnectHandler(device_type="cisco_ios", host=host, port=int(port), username=user,
                          password=password, timeout=3600, use_keys=False, allow_agent=False)
    # netmiko's read timeout is its connection timeout: an hour is enough.
    output = conn.send_command(command)
    conn.disconnect()
    print(len(output.encode("utf-8", "surrogateescape")))


if __name__ == "__main__":
    main()
