#!/usr/bin/python3
"""Plays the user and the browser against the tests' authorization server: the authorization
code flow with PKCE (S256) to a redirect URI that nothing listens on, then the token request.
Prints the token response's JSON. The CA certificate comes from SSL_CERT_FILE.

oauth_token.py ISSUER [--ttl SECONDS] [--scope VALUE]: --ttl first sets the lifetime of the tokens
issued, --scope the scope they claim.
"""
import base64
import hashlib
import json
import secrets
import ssl
import sys
import urllib.parse
import urllib.request


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def main():
    issuer = sys.argv[1]
    context = ssl.create_default_context()
    opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=context))
    options = dict(zip(sys.argv[2::2], sys.argv[3::2]))
    if "--ttl" in options:
        opener.open(urllib.request.Request(f"{issuer}/test/ttl?seconds={options['--ttl']}", method="POST", data=b""))
    if "--scope" in options:
        value = urllib.parse.quote(options["--scope"])
        opener.open(urllib.request.Request(f"{issuer}/test/scope?value={value}", method="POST", data=b""))
    verifier = secrets.token_urlsafe(48)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    redirect = "http://127.0.0.1:9/"
    query = urllib.parse.urlencode({"response_type": "code", "client_id": "quillet-test", "redirect_uri": redirect,
                                    "state": "s", "code_challenge": challenge, "code_challenge_method": "S256",
                                    "scope": "smtp"})
    try:
        opener.open(f"{issuer}/authorize?{query}")
        raise SystemExit("no redirect")
    except urllib.error.HTTPError as answer:
        location = answer.headers["Location"]
    code = urllib.parse.parse_qs(urllib.parse.urlparse(location).query)["code"][0]
    form = urllib.parse.urlencode({"grant_type": "authorization_code", "code": code, "code_verifier": verifier,
                                   "client_id": "quillet-test", "redirect_uri": redirect}).encode()
    with opener.open(f"{issuer}/token", data=form) as answer:
        print(json.dumps(json.load(answer)))


if __name__ == "__main__":
    main()
