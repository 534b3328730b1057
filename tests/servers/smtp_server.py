#!/usr/bin/python3
"""A throw-away SMTP server for the tests, on a free port of 127.0.0.1 (aiosmtpd).

Mail is accepted only after authentication. Besides aiosmtpd's own PLAIN it offers AUTH LOGIN with
the usual "Username:" / "Password:" prompts and CRAM-MD5 (RFC 2195), both added through the
handler's auth_* hooks. Every message received is stored in FOLDER as NNNN.eml (the DATA section
as received, dot-unstuffed) with NNNN.json beside it (sender, recipients, the mechanism and user
that authenticated), both before the answer to the end of data. Each file is written under a
temporary name that begins with a dot and renamed into place, the .eml first: a reader that sees
NNNN.json sees both files whole, however busy the machine.

--without MECHANISM leaves a mechanism out. --pipelining lists PIPELINING (RFC 2920) in the answer
to EHLO; aiosmtpd reads commands one at a time whatever arrives, so it serves a pipelining client. --data-delay SECONDS holds every answer to the end of
DATA back that long (the message is stored first): a slow server, for runs that must be stopped
midway; --hold-data FILE holds it back until FILE exists, for a run that must end exactly when
a test says. Prints "PORT <n>" once it listens, and runs until its standard input closes or SIGTERM.

With --tls-cert FILE --tls-key FILE, --tls starttls offers STARTTLS and refuses everything but
EHLO, NOOP and QUIT before it (AUTH is listed only once TLS is up); --tls implicit speaks TLS from
the first byte. --address listens elsewhere than 127.0.0.1 (::1, say).
"""
import argparse
import asyncio
import hashlib
import hmac
import json
import logging
import os
import secrets
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, TLSSetupException


def store_whole(path, data):
    """Writes `data` to `path` so that no other process ever sees part of it."""
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, f".{name}.part")
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


class Handler:
    def __init__(self, folder, users, data_delay=0.0):
        self.folder = folder
        self.users = users
        self.data_delay = data_delay
        self.count = 0

    def _result(self, mechanism, user, ok):
        if ok:
            return AuthResult(success=True, auth_data=f"{mechanism}:{user}")
        return AuthResult(success=False, handled=False)

    async def auth_LOGIN(self, server, args):
        if len(args) > 1:
            # No initial response here: the prompts are the point of this server.
            await server.push("501 5.5.2 Initial response not accepted")
            return AuthResult(success=False, handled=True)
        user = await server.challenge_auth("Username:")
        if user is MISSING:
            return AuthResult(success=False, handled=True)   # challenge_auth has answered
        password = await server.challenge_auth("Password:")
        if password is MISSING:
            return AuthResult(success=False, handled=True)
        name = user.decode("latin-1")
        return self._result("LOGIN", name, self.users.get(name) == password.decode("latin-1"))

    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{secrets.randbelow(10**9)}.{os.getpid()}@quillet.test>".encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False, handled=True)
        name, _, digest = response.decode("latin-1").rpartition(" ")
        secret = self.users.get(name)
        ok = secret is not None and hmac.compare_digest(
            hmac.new(secret.encode("latin-1"), challenge, hashlib.md5).hexdigest(), digest)
        return self._result("CRAM-MD5", name, ok)

    # Faults for runs that must break midway ("KIND:N", each once): the Nth MAIL or RCPT drops
    # the connection unanswered; the Nth end of data is stored and then left unanswered
    # (drop-data), or refused with a 451 and not stored (tempfail). --refuse ADDRESS answers that
    # address's RCPT with 550. The counts run across connections.
    faults = {}
    refused = set()
    hold = None
    seen = {"mail": 0, "rcpt": 0, "data": 0}

    def _fault(self, kind, counter):
        self.seen[counter] += 1
        return self.faults.get(kind) == self.seen[counter]

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self._fault("drop-mail", "mail"):
            server.transport.abort()
            return "421 gone"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self._fault("drop-rcpt", "rcpt"):
            server.transport.abort()
            return "421 gone"
        if address in self.refused:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.seen["data"] += 1
        if self.faults.get("tempfail") == self.seen["data"]:
            return "451 4.3.0 Try again later"
        stored = await self.store(session, envelope)
        if self.faults.get("drop-data") == self.seen["data"]:
            server.transport.abort()
        return stored

    async def store(self, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, f"{self.count:04d}")
        store_whole(base + ".eml", envelope.original_content)
        store_whole(base + ".json", json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                                "auth": session.auth_data}).encode())
        if self.data_delay:
            await asyncio.sleep(self.data_delay)
        while self.hold and not os.path.exists(self.hold):
            await asyncio.sleep(0.05)
        return "250 2.0.0 Stored"


class PipeliningHandler(Handler):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ["250-PIPELINING"] + responses[-1:]


# A client that rejects our certificate is what several TLS tests are about: not worth a trace.
class Session(SMTP):
    async def handle_exception(self, error):
        if isinstance(error, TLSSetupException):
            return ""   # unused: the connection is closed
        return await super().handle_exception(error)


def quiet_tls_failures(loop, context):
    if isinstance(context.get("exception"), (ssl.SSLError, ConnectionError)):
        return
    loop.default_exception_handler(context)


async def serve(folder, users, without, data_delay, tls=None, context=None, address="127.0.0.1",
                pipelining=False):
    handler = (PipeliningHandler if pipelining else Handler)(folder, users, data_delay)
    loop = asyncio.get_running_loop()
    if tls:
        loop.set_exception_handler(quiet_tls_failures)
    starttls = context if tls == "starttls" else None
    server = await loop.create_server(
        lambda: Session(handler, hostname="sink.quillet.test", auth_required=True,
                     auth_require_tls=tls == "starttls", decode_data=False,
                     auth_exclude_mechanism=without,
                     tls_context=starttls, require_starttls=starttls is not None),
        address, 0, ssl=context if tls == "implicit" else None)
    port = server.sockets[0].getsockname()[1]
    done = loop.create_future()

    def finish(*_):
        if not done.done():
            done.set_result(None)

    def stdin_ready():
        if not os.read(sys.stdin.fileno(), 4096):
            finish()

    loop.add_reader(sys.stdin.fileno(), stdin_ready)
    loop.add_signal_handler(signal.SIGTERM, finish)
    print(f"PORT {port}", flush=True)
    await done
    server.close()


def main():
    # Plain-text AUTH is the point here: loopback only, throw-away credentials.
    warnings.filterwarnings("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--without", action="append", default=[], help="a mechanism not to offer")
    parser.add_argument("--data-delay", type=float, default=0.0, help="seconds before answering DATA")
    parser.add_argument("--tls", choices=("starttls", "implicit"))
    parser.add_argument("--tls-cert", help="the certificate (PEM) that --tls presents")
    parser.add_argument("--tls-key", help="its private key (PEM)")
    parser.add_argument("--address", default="127.0.0.1", help="the address to listen on")
    parser.add_argument("--pipelining", action="store_true", help="list PIPELINING after EHLO")
    parser.add_argument("--fault", action="append", default=[],
                        help="drop-mail:N, drop-rcpt:N, drop-data:N or tempfail:N")
    parser.add_argument("--refuse", action="append", default=[], help="an address whose RCPT gets 550")
    parser.add_argument("--hold-data", help="a file: every answer to the end of DATA waits until it exists")
    args = parser.parse_args()
    Handler.hold = args.hold_data
    try:
        Handler.faults = {kind: int(n) for kind, _, n in (f.partition(":") for f in args.fault)}
    except ValueError:
        parser.error("--fault takes KIND:N")
    Handler.refused = set(args.refuse)
    context = None
    if args.tls:
        if not (args.tls_cert and args.tls_key):
            parser.error("--tls needs --tls-cert and --tls-key")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        try:
            context.load_cert_chain(args.tls_cert, args.tls_key)
        except (OSError, ssl.SSLError) as error:
            print(f"ERROR cannot load the certificate: {error}", flush=True)
            return 1
    asyncio.run(serve(args.folder, {args.user: args.password}, args.without, args.data_delay,
                      args.tls, context, args.address, args.pipelining))


if __name__ == "__main__":
    sys.exit(main())
