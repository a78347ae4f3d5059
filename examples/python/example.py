"""A client of the helper in Python, speaking the control protocol itself.

It cannot connect on its own: the helper admits only a native program signed
as the application. Its launcher (examples/launcher) connects, is admitted,
and starts this script with its end of a packet relay on descriptor 3; every
packet written there goes to the helper, every packet the helper sends comes
back there, starting with the greeting. docs/integrating.md explains the
pattern, docs/protocol.md every message and error code.

    echo socks5://user:pass@proxy.example:1080 | launcher

The proxy URL comes on standard input, out of the process list. The script
greets, pings, shows a late reply being skipped, shows a refused activate
with its error code, then activates, heartbeats, asks the status and
deactivates. Exit status: 0 done, 1 the helper said no, 2 no helper to talk
to (refused, gone, no reply in time).
"""

import json
import os
import select
import socket
import sys
import time

RELAY_FD = 3
MAX_REPLY = 65536  # replies are small; the largest is a status record
# Codes the application acts on; docs/protocol.md lists them all.
INVALID_PROXY_URL = {"domain": "helper.SessionError", "code": 1}


class Refused(Exception):
    """The helper did not serve this connection, or said no to a request."""

    def __init__(self, message, error):
        code = " [%s %s]" % (error["domain"], error["code"]) if error else ""
        super().__init__(message + code)
        self.error = error


class Helper:
    def __init__(self, connection, timeout=10):
        self.connection = connection
        self.next_id = 1
        greeting = self.receive(timeout)
        if greeting is None:
            raise TimeoutError("no greeting within %s s" % timeout)
        if "refused" in greeting:
            raise Refused(greeting["refused"], greeting.get("error"))
        self.nonce = greeting["nonce"]
        self.version = greeting.get("protocolVersion", 1)  # absent before version 2

    def receive(self, timeout):
        """The next packet as an object, or None after `timeout` seconds."""
        ready, _, _ = select.select([self.connection], [], [], max(timeout, 0))
        if not ready:
            return None
        packet = self.connection.recv(MAX_REPLY)
        if not packet:
            raise ConnectionError("the helper closed the connection")
        return json.loads(packet)

    def send(self, op, **arguments):
        """Sends a request; returns its id. One request at a time: read its
        reply (call() does) before the next."""
        request_id = self.next_id
        self.next_id += 1
        request = {"nonce": self.nonce, "id": request_id, "op": op, **arguments}
        self.connection.send(json.dumps(request, ensure_ascii=False).encode())
        return request_id

    def call(self, op, timeout, **arguments):
        """The reply to a new request. A reply to an earlier request that we
        stopped waiting for may come first: it is skipped by its id."""
        request_id = self.send(op, **arguments)
        deadline = time.monotonic() + timeout
        while True:
            reply = self.receive(deadline - time.monotonic())
            if reply is None:
                # The reply may still come; the next call skips it.
                raise TimeoutError("no reply to %s within %s s" % (op, timeout))
            if reply["id"] < request_id:
                print("  (skipped a late reply to request %d, %s)" % (reply["id"], reply["op"]))
                continue
            if reply["id"] != request_id or reply["op"] != op:
                raise ConnectionError("a reply that makes no sense: %r" % reply)
            return reply


def refused(reply):
    return Refused(reply["message"], reply.get("error"))


def main():
    url = sys.stdin.readline().strip()
    try:
        connection = socket.socket(fileno=RELAY_FD)
    except OSError:
        sys.exit("example: no relay on descriptor %d; start me through the launcher" % RELAY_FD)
    connection.set_inheritable(False)  # for nothing this script might start
    try:
        helper = Helper(connection)
        print("greeted: protocol version %d" % helper.version)
        print("ping: helper %s" % helper.call("ping", 5)["version"])

        # A request whose reply we never waited for (as after a time-out):
        # the next call reads that reply first and skips it.
        helper.send("ping")

        # Activate and deactivate wait behind engine starts and stops, so
        # their time-outs are long (docs/integrating.md, "Waiting").
        reply = helper.call("activate", 120, proxyURL="not a proxy", clientPID=os.getpid())
        print("activate with a malformed URL: %s" % refused(reply))
        if reply.get("error") == INVALID_PROXY_URL:
            print("  the code says: ask the user for another URL")

        reply = helper.call("activate", 120, proxyURL=url, clientPID=os.getpid())
        if not reply["success"]:
            print("activate failed: %s" % refused(reply))
            return 1
        token = reply["token"]
        print("activated")
        # Every 5 s in an application (the helper ends a session after 30 s
        # without one); every second here, to be short.
        for beat in range(1, 4):
            time.sleep(1)
            ok = helper.call("heartbeat", 60, sessionToken=token)["success"]
            print("heartbeat %d: %s" % (beat, "accepted" if ok else "refused: the session has ended"))
        status = helper.call("status", 60)["status"]
        print("status: active %s, upstream %s" % ("yes" if status.get("isActive") else "no", status.get("host") or "-"))
        reply = helper.call("deactivate", 60, sessionToken=token)
        if not reply["success"]:
            print("deactivate failed: %s" % refused(reply))
            return 1
        print("deactivated")
        return 0
    except Refused as e:
        print("the helper refused the connection: %s" % e)
    except (TimeoutError, ConnectionError) as e:
        print("example: %s" % e)
    return 2


if __name__ == "__main__":
    sys.exit(main())
