#!/usr/bin/python3
"""The demo's mail delivery: an SMTP listener on the loopback (the target of the demo Dovecot's
submission relay) that hands each message for the demo address to Dovecot's LMTP socket, so mail
the demo account sends to itself arrives in its Inbox; mail for anyone else is accepted and
dropped (the demo reaches no other server). Runs until it is terminated.
Usage: deliver-relay.py PORT LMTP_SOCKET ADDRESS USER (python3-aiosmtpd from Debian)"""
import asyncio
import signal
import smtplib
import sys

from aiosmtpd.controller import Controller

port, lmtp_socket, address, user = int(sys.argv[1]), sys.argv[2], sys.argv[3].lower(), sys.argv[4]


class Deliver:
    async def handle_DATA(self, server, session, envelope):
        ours = [r for r in envelope.rcpt_tos if r.lower() == address]
        if not ours:
            return "250 accepted (not delivered: the demo delivers only to its own address)"
        try:
            await asyncio.get_running_loop().run_in_executor(None, self.lmtp, envelope)
        except (OSError, smtplib.SMTPException) as error:
            print(f"deliver-relay: LMTP delivery failed: {error}", file=sys.stderr, flush=True)
            return "451 local delivery failed"
        return "250 delivered"

    @staticmethod
    def lmtp(envelope):
        with smtplib.LMTP(lmtp_socket) as lmtp:
            lmtp.sendmail(envelope.mail_from, [user], envelope.original_content or envelope.content)


controller = Controller(Deliver(), hostname="127.0.0.1", port=port)
controller.start()
print(f"deliver-relay: 127.0.0.1:{port} to {lmtp_socket}", flush=True)
stop = asyncio.Event()
loop = asyncio.new_event_loop()
for sig in (signal.SIGTERM, signal.SIGINT):
    loop.add_signal_handler(sig, stop.set)
loop.run_until_complete(stop.wait())
controller.stop()
