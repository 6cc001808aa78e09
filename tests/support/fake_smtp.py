"""A small SMTP server on a loopback address for the address-report mail.

It speaks just enough of the protocol for the service's client (EHLO, AUTH
LOGIN, MAIL, RCPT, DATA, QUIT), keeps every message it accepted and the
credentials it was given, and can be told to refuse the password.
"""
import base64
import socket
import threading


class FakeSmtp:
    def __init__(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self.refuse_password = False
        self.messages = []
        self.logins = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._closing = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._closing = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(5)

    def wait_for_messages(self, count, timeout):
        """True once `count` messages arrived, within `timeout` seconds."""
        with self._arrived:
            return self._arrived.wait_for(lambda: len(self.messages) >= count, timeout)

    def message_count(self):
        with self._lock:
            return len(self.messages)

    def _serve(self):
        while not self._closing:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                try:
                    self._dialogue(conn)
                except (OSError, ValueError):
                    pass

    def _dialogue(self, conn):
        reader = conn.makefile("rb")

        def line():
            text = reader.readline(4096)
            if not text:
                raise ValueError("client closed")
            return text.rstrip(b"\r\n")

        def send(text):
            conn.sendall(text.encode() + b"\r\n")

        send("220-fake.example ESMTP\r\n220 ready")
        user = password = None
        sender, recipients = None, []
        while True:
            command = line()
            word = command[:4].upper()
            if word in (b"EHLO", b"HELO"):
                send("250-fake.example\r\n250 AUTH LOGIN")
            elif command.upper() == b"AUTH LOGIN":
                send("334 VXNlcm5hbWU6")
                user = base64.b64decode(line()).decode()
                send("334 UGFzc3dvcmQ6")
                password = base64.b64decode(line()).decode()
                with self._lock:
                    self.logins.append((user, password))
                if self.refuse_password:
                    send("535 authentication failed")
                    return
                send("235 accepted")
            elif word == b"MAIL":
                sender = command[10:].decode().strip("<>")
                send("250 ok")
            elif word == b"RCPT":
                recipients.append(command[8:].decode().strip("<>"))
                send("250 ok")
            elif word == b"DATA":
                send("354 go ahead")
                body = []
                while True:
                    text = line()
                    if text == b".":
                        break
                    body.append(text)
                send("250 queued")
                with self._arrived:
                    self.messages.append({"from": sender, "to": recipients,
                                          "user": user,
                                          "text": b"\r\n".join(body).decode("latin-1")})
                    self._arrived.notify_all()
            elif word == b"QUIT":
                send("221 bye")
                return
            else:
                send("502 unknown")
