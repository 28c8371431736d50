#!/usr/bin/env python3
"""A web service in front of another that misbehaves on one path.

Forwards every request to the service at --to and hands its answer back, but
a request for a --stall path gets no answer at all (the connection is held
open), and a request for a --fail path gets the given HTTP status with an
error page. For trying the client against a service that hangs or breaks:

    python3 scripts/stalling_proxy.py --to 8080 --stall /account/login
    python3 scripts/stalling_proxy.py --to 8080 --fail /account/login 502
"""
import argparse
import http.client
import http.server
import sys
import threading


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", type=int, default=0, help="port to serve on (0: any free one)")
    p.add_argument("--to", type=int, required=True, help="port of the real service on 127.0.0.1")
    p.add_argument("--stall", action="append", default=[], metavar="PATH", help="never answer this path")
    p.add_argument("--fail", nargs=2, action="append", default=[], metavar=("PATH", "STATUS"),
                   help="answer this path with this HTTP status")
    args = p.parse_args()
    failing = {path: int(status) for path, status in args.fail}
    released = threading.Event()

    class handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            sys.stdout.write("%s %s\n" % (self.command, self.path))
            sys.stdout.flush()

        def answer(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            path = self.path.split("?")[0]
            if path in args.stall:
                print("stalling", path, flush=True)
                released.wait()  # until the proxy ends
                self.close_connection = True
                return
            if path in failing:
                page = b"<html><body><h1>Bad Gateway</h1></body></html>"
                self.send_response(failing[path])
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
                return
            upstream = http.client.HTTPConnection("127.0.0.1", args.to, timeout=30)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            upstream.request(self.command, self.path, body=body, headers=headers)
            reply = upstream.getresponse()
            data = reply.read()
            self.send_response(reply.status)
            for k, v in reply.getheaders():
                if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            upstream.close()

        do_GET = answer
        do_POST = answer

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.listen), handler)
    server.daemon_threads = True
    print("listening on %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        released.set()


if __name__ == "__main__":
    main()
