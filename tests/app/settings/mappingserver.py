#!/usr/bin/python3
"""A loopback HTTPS server for the mapping database download.

Every request is answered from the control file, read anew each time, and
logged as one JSON line (path, If-Modified-Since, whether it came over TLS).
Control: {"status": 200, "body": "...", "last_modified": <unix seconds>,
          "location": "...", "fill": <bytes>, "endless": true}. A 200 whose
resource is not newer than the request's If-Modified-Since becomes a 304, as
a real server does. "fill" replaces the body by that many bytes of comment
lines; "endless" sends a body without a length that never ends (until the
client goes).
A plain HTTP listener runs beside it, a redirect target that logs the same way.
"""
import argparse
import email.utils
import http.server
import json
import ssl
import threading


def make_handler(args, tls):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            ims = self.headers.get("If-Modified-Since")
            with open(args.log, "a") as log:
                log.write(json.dumps({"tls": tls, "path": self.path, "ims": ims}) + "\n")
            with open(args.control) as f:
                control = json.load(f)
            status = control.get("status", 200)
            body = control.get("body", "").encode()
            if "fill" in control:
                line = b"# padding of a large database\n"
                count = control["fill"]
                body = (line * (count // len(line) + 1))[:count]
            if control.get("endless"):
                self.send_endless()
                return
            headers = {}
            modified = control.get("last_modified")
            if status == 200 and modified is not None:
                headers["Last-Modified"] = email.utils.formatdate(modified, usegmt=True)
                if ims:
                    since = email.utils.parsedate_to_datetime(ims).timestamp()
                    if modified <= since:
                        status, body = 304, b""
            if "location" in control:
                headers["Location"] = control["location"]
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            if status != 304:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if status != 304:
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                    # A client that stops reading a body too large for it.
                    self.close_connection = True

        def send_endless(self):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"# endless\n" * 6554
            try:
                while True:
                    self.wfile.write(block)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            self.close_connection = True

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ports", required=True)
    args = parser.parse_args()

    tls_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args, True))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    tls_server.socket = context.wrap_socket(tls_server.socket, server_side=True)
    plain_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args, False))
    threading.Thread(target=plain_server.serve_forever, daemon=True).start()

    with open(args.ports + ".tmp", "w") as f:
        f.write("%d %d\n" % (tls_server.server_address[1], plain_server.server_address[1]))
    import os
    os.rename(args.ports + ".tmp", args.ports)
    tls_server.serve_forever()


if __name__ == "__main__":
    main()
