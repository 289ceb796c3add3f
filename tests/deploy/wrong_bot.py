#!/usr/bin/env python3
"""A wrong build for the alert tests: HTTP/1.1 with keep-alive, "init" answered with the bot's
name, every move question with 2-2, which is wrong for both of the black-box probe's questions
(deploy/blackbox/blackbox.yml). Imported for WrongBot, or run as `wrong_bot.py HOST:PORT`."""

import http.server
import sys


class WrongBot(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        out = (b'{"name":"QuenlorBruskoTictactoe"}' if b'"init"' in body
               else b'{"play":"2-2","Comment":"score 0"}')
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    host, port = sys.argv[1].rsplit(":", 1)
    http.server.ThreadingHTTPServer((host, int(port)), WrongBot).serve_forever()
