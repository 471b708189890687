"""Scriptable SMTP submission server for the integration tests (python3-aiosmtpd from Debian).

Listeners on 127.0.0.1 (ports from the command line):
  starttls  plaintext greeting, STARTTLS offered, AUTH PLAIN/LOGIN (also allowed before TLS, for
            the loopback plaintext mode)
  implicit  TLS from the first byte, AUTH PLAIN/LOGIN
  notls     no STARTTLS offered (downgrade must be refused by the client)
  drop      closes every connection at once
  relay     no TLS and no AUTH offered; the target of Dovecot's submission service
Users: lumen/lumen-pass; the login "apppass" is refused with 534 5.7.9.
Recipients: local part "reject..." 550 5.1.1, "defer..." 450 4.2.1, "twice..." 451 4.3.0 the
first two times that address is given (per server process) and 250 after, others 250.
DATA: a recipient "data-reject..." gives 554 5.7.1, "data-defer..." 451 4.3.0, "data-toolarge..."
552 5.3.4, "data-drop..." closes the connection instead of replying; otherwise the message is
stored under <state>/mail/ as <n>.eml (bytes after dot-unstuffing) with <n>.json (envelope).
A recipient "data-cut..." makes the server close the connection after a few lines of the content,
before the final dot (the client is still writing a large message).

Private instances for kill tests: `--control DIR --imap-upstream PORT` after the ports (a port of 0
lets the system choose; the chosen ports go to DIR/ports as name=port lines) adds an IMAP listener
"imap" that forwards to 127.0.0.1:PORT. A phase name written to DIR/pause makes the next session
that reaches it hold there (once) and report it in DIR/paused until the client goes away or the
test writes DIR/release:
  accept   TCP connection taken, no greeting yet      connect  greeting sent, EHLO held
  rcpt     recipients accepted, DATA held              data     a few lines of the content read
  dot      content stored, the reply to "." held       replied  250 sent for the message
  append   an IMAP APPEND held before it reaches the upstream server
  appended the upstream server's OK to an APPEND held (the server has the message; the client
           never learns it)
Two more names change the next IMAP session instead of holding it: "nosent" takes the \\Sent
attribute out of LIST replies, "badsent" gives the \\Sent folder the name of one that does not
exist (so the server refuses the APPEND). Every LOGOUT and LIST a client sends is noted in
DIR/imap.log, one line each.
"""
import asyncio
import json
import os
import re
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USER, PASSWORD = b"lumen", b"lumen-pass"


class Control:
    """The pause point of a private instance (see the module text); inactive without a folder."""

    def __init__(self, folder):
        self.folder = folder

    def take(self, phase):
        """True (and the pause consumed) when the test asked to hold at this phase."""
        if not self.folder:
            return False
        path = os.path.join(self.folder, "pause")
        try:
            with open(path) as f:
                wanted = f.read().strip()
        except FileNotFoundError:
            return False
        if wanted != phase:
            return False
        os.unlink(path)
        return True

    def report(self, phase):
        tmp = os.path.join(self.folder, "paused.tmp")
        with open(tmp, "w") as f:
            f.write(phase)
        os.rename(tmp, os.path.join(self.folder, "paused"))

    async def hold(self, phase, gone):
        """Reports the phase, then waits until gone() (the client closed), the test writes
        DIR/release (taken away here; the session then goes on), or an hour passes."""
        self.report(phase)
        release = os.path.join(self.folder, "release")
        for _ in range(36000):
            if gone():
                return
            if os.path.exists(release):
                os.unlink(release)
                return
            await asyncio.sleep(0.1)


CONTROL = Control(None)


class HoldingReader:
    """Stands in for the session's reader during DATA: holds after a few content lines."""

    def __init__(self, reader, gone):
        self.reader, self.gone, self.lines = reader, gone, 0

    async def readuntil(self, separator=b"\n"):
        self.lines += 1
        if self.lines == 4:
            await CONTROL.hold("data", self.gone)
        return await self.reader.readuntil(separator)

    async def read(self, n=-1):
        return await self.reader.read(n)


class CuttingReader:
    """Stands in for the session's reader during DATA: closes the connection after a few lines."""

    def __init__(self, reader, transport):
        self.reader, self.transport, self.lines = reader, transport, 0

    async def readuntil(self, separator=b"\n"):
        self.lines += 1
        if self.lines == 4:
            self.transport.abort()
            raise ConnectionResetError("cut during DATA")
        return await self.reader.readuntil(separator)

    async def read(self, n=-1):
        return await self.reader.read(n)


class PausingSMTP(SMTP):
    """aiosmtpd's session with the test's pause points."""

    def _gone(self):
        return self.transport is None or self.transport.is_closing()

    async def _handle_client(self):
        if CONTROL.take("accept"):
            await CONTROL.hold("accept", self._gone)
        await super()._handle_client()

    async def smtp_EHLO(self, hostname):
        if CONTROL.take("connect"):
            await CONTROL.hold("connect", self._gone)
        await super().smtp_EHLO(hostname)

    async def smtp_DATA(self, arg):
        if CONTROL.take("rcpt"):
            await CONTROL.hold("rcpt", self._gone)
        if any(a.split("@", 1)[0].lower().startswith("data-cut") for a in self.envelope.rcpt_tos):
            reader = self._reader
            self._reader = CuttingReader(reader, self.transport)
            try:
                return await super().smtp_DATA(arg)
            finally:
                self._reader = reader
        if not CONTROL.take("data"):
            return await super().smtp_DATA(arg)
        reader = self._reader
        self._reader = HoldingReader(reader, self._gone)
        try:
            await super().smtp_DATA(arg)
        finally:
            self._reader = reader


class Handler:
    def __init__(self, mail_dir):
        self.mail_dir = mail_dir
        self.count = len([n for n in os.listdir(mail_dir) if n.endswith(".eml")])
        self.deferrals = {}

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0].lower()
        if local.startswith("reject"):
            return "550 5.1.1 Mailbox unavailable"
        if local.startswith("defer"):
            return "450 4.2.1 Try again later"
        if local.startswith("twice"):
            seen = self.deferrals.get(address.lower(), 0)
            self.deferrals[address.lower()] = seen + 1
            if seen < 2:
                return "451 4.3.0 Deferred, try again later"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        locals_ = [a.split("@", 1)[0].lower() for a in envelope.rcpt_tos]
        if any(l.startswith("data-drop") for l in locals_):
            server.transport.close()
            return "421 4.3.0 closing"
        if any(l.startswith("data-reject") for l in locals_):
            return "554 5.7.1 Message refused"
        if any(l.startswith("data-defer") for l in locals_):
            return "451 4.3.0 Try again later"
        if any(l.startswith("data-toolarge") for l in locals_):
            return "552 5.3.4 Message too big"
        self.count += 1
        base = os.path.join(self.mail_dir, "%06d" % self.count)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".json", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos}, f)
        os.rename(base + ".eml.tmp", base + ".eml")
        if CONTROL.take("dot"):
            await CONTROL.hold("dot", lambda: server.transport is None or server.transport.is_closing())
        elif CONTROL.take("replied"):
            asyncio.get_running_loop().call_later(0.05, CONTROL.report, "replied")
        return "250 2.0.0 Queued"


def authenticator(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    if auth_data.login == b"apppass":
        return AuthResult(success=False, handled=False,
                          message="534 5.7.9 Application-specific password required")
    ok = auth_data.login == USER and auth_data.password == PASSWORD
    return AuthResult(success=ok, handled=False)


async def imap_forward(upstream_port, client_reader, client_writer):
    """Passes an IMAP session through to the upstream server, holding at an APPEND (or at the
    answer to one) when asked."""
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.close()
        return

    rewrite = next((m for m in ("nosent", "badsent") if CONTROL.take(m)), None)

    def server_line(line):
        if rewrite and line.startswith(b"* LIST ") and b"\\Sent" in line:
            if rewrite == "nosent":
                return re.sub(rb" ?\\Sent\b", b"", line).replace(b"( ", b"(")
            return re.sub(rb'\) ("[^"]*"|NIL) .*\r\n$', rb') \1 "Sent-missing-here"\r\n', line)
        return line

    append_tags = set()

    async def pump(reader, writer, watch):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                if watch and b" APPEND " in line.upper():
                    if CONTROL.take("append"):
                        await CONTROL.hold("append", lambda: client_reader.at_eof())
                        break
                    append_tags.add(line.split(b" ", 1)[0])
                if (not watch and line.split(b" ", 1)[0] in append_tags and line.split(b" ")[1:2] == [b"OK"]
                        and CONTROL.take("appended")):
                    await CONTROL.hold("appended", lambda: client_reader.at_eof())
                    break
                command = line.upper().split(b" ")[1:2] if watch else []
                if command in ([b"LOGOUT\r\n"], [b"LIST"]):
                    with open(os.path.join(CONTROL.folder, "imap.log"), "a") as log:
                        log.write(command[0].strip().decode() + "\n")
                if not watch:
                    line = server_line(line)
                writer.write(line)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    await asyncio.gather(pump(client_reader, up_writer, True), pump(up_reader, client_writer, False))


def main():
    global CONTROL
    state, cert, key, p_starttls, p_implicit, p_notls, p_drop, p_relay = sys.argv[1:9]
    options = dict(zip(sys.argv[9::2], sys.argv[10::2]))
    CONTROL = Control(options.get("--control"))
    mail_dir = os.path.join(state, "mail")
    os.makedirs(mail_dir, exist_ok=True)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
    handler = Handler(mail_dir)

    def factory(tls_context):
        return lambda: PausingSMTP(handler, hostname="smtp.test", tls_context=tls_context,
                            require_starttls=False, auth_require_tls=False,
                            authenticator=authenticator, data_size_limit=10 * 1024 * 1024,
                            timeout=60)

    async def drop(reader, writer):
        writer.close()

    async def run():
        loop = asyncio.get_running_loop()
        servers = [
            await loop.create_server(factory(tls), "127.0.0.1", int(p_starttls)),
            await loop.create_server(factory(None), "127.0.0.1", int(p_implicit), ssl=tls),
            await loop.create_server(factory(None), "127.0.0.1", int(p_notls)),
            await asyncio.start_server(drop, "127.0.0.1", int(p_drop)),
            # AUTH is offered only over TLS here, so a relaying server adds no AUTH= parameter.
            await loop.create_server(
                lambda: SMTP(handler, hostname="relay.test", auth_require_tls=True, timeout=60),
                "127.0.0.1", int(p_relay)),
        ]
        names = ["starttls", "implicit", "notls", "drop", "relay"]
        if CONTROL.folder:
            upstream = int(options["--imap-upstream"])
            servers.append(await asyncio.start_server(
                lambda r, w: imap_forward(upstream, r, w), "127.0.0.1", 0))
            names.append("imap")
            tmp = os.path.join(CONTROL.folder, "ports.tmp")
            with open(tmp, "w") as f:
                for name, server in zip(names, servers):
                    f.write("%s=%d\n" % (name, server.sockets[0].getsockname()[1]))
            os.rename(tmp, os.path.join(CONTROL.folder, "ports"))
        await asyncio.gather(*(s.serve_forever() for s in servers))

    asyncio.run(run())


if __name__ == "__main__":
    main()
