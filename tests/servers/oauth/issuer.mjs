// issuer.mjs: the authorization server of the sign-in tests, on a free port of 127.0.0.1 over
// HTTPS. oauth2-mock-server issues the RS256 JWTs (authorization code with PKCE, refresh); this
// wrapper adds what the tests need around it: every token's subject is --user, a discovery
// document that also names a device authorization endpoint (RFC 8628), the device grant itself,
// refresh tokens that can be revoked, and a control path for the tests:
//   POST /test/ttl?seconds=N          lifetime of the access tokens issued from now on
//   POST /test/revoke                 every refresh token issued so far is refused from now on
//   POST /test/discovery?mode=M       ok, missing (404), garbage (not JSON), other-issuer (names
//                                     another issuer) or http-token (an http token endpoint)
//   POST /test/odd?on=1               refresh tokens and device codes issued from now on hold
//                                     "+", "&", "=", " " and "%", which a form body must encode
//   GET  /test/forms                  every form posted to /token and /device_authorization, as
//                                     a form parser reads it, with its "path"
//   POST /test/claim?seconds=N        token answers claim expires_in N whatever the JWT says (0: the truth)
//   POST /test/scope?value=S          the scope claim of the tokens issued from now on (empty: the server's own)
//   GET  /test/issued                 every token issued, and how many refresh grants were served
//   GET  /device?user_code=C          the user approves a device code (the browser's step)
// Writes the public key as PEM to KEYDIR/default/RS256/<kid> (where Dovecot's local validation
// reads it), then prints "ISSUER <url>" and runs until its standard input closes.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

import { OAuth2Issuer, OAuth2Service } from 'oauth2-mock-server';

const args = {};
for (let i = 2; i < process.argv.length; i += 2)
    args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const issuer = new OAuth2Issuer();
const key = await issuer.keys.generate('RS256');
const service = new OAuth2Service(issuer, { token: '/mock-token' });

let ttl = 3600;
let claim = 0;
let scope = '';
let refreshes = 0;
const tokens = [];
let discovery = 'ok';
let odd = false;
const forms = [];
const oddly = (text) => (odd ? `o+&= %${text}` : text);
const issued = new Set();
const revoked = new Set();
const devices = new Map();   // device_code -> { userCode, approved, scope }

service.on('beforeTokenSigning', (token) => {
    token.payload.sub = args.user;
    token.payload.exp = token.payload.iat + ttl;
    if (scope)
        token.payload.scope = scope;
});
service.on('beforeResponse', (response, req) => {
    const body = req.body || {};
    if (body.grant_type === 'refresh_token' && (revoked.has(body.refresh_token) || !issued.has(body.refresh_token))) {
        response.statusCode = 400;
        response.body = { error: 'invalid_grant', error_description: 'Token has been expired or revoked.' };
        return;
    }
    if (response.body && response.body.refresh_token) {
        response.body.refresh_token = oddly(response.body.refresh_token);
        issued.add(response.body.refresh_token);
        tokens.push(response.body.refresh_token, response.body.access_token);
        response.body.expires_in = claim || ttl;
        if (body.grant_type === 'refresh_token')
            ++refreshes;
    }
});

function readBody(req) {
    return new Promise((resolve) => {
        const chunks = [];
        req.on('data', (c) => chunks.push(c));
        req.on('end', () => resolve(Buffer.concat(chunks).toString()));
    });
}

function json(res, status, body) {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(body));
}

// The mock server's own token endpoint, reached over loopback with the request as it came.
function forward(req, body) {
    return new Promise((resolve, reject) => {
        const headers = { 'Content-Type': req.headers['content-type'] || 'application/x-www-form-urlencoded' };
        if (req.headers.authorization)
            headers.Authorization = req.headers.authorization;
        const inner = https.request({ host: '127.0.0.1', port: server.address().port, path: '/mock-token', method: 'POST',
                                      headers, rejectUnauthorized: false }, (res) => {
            readBody(res).then((text) => resolve({ status: res.statusCode, text }));
        });
        inner.on('error', reject);
        inner.end(body);
    });
}

async function deviceToken(req, res, form) {
    const device = devices.get(form.get('device_code'));
    if (!device)
        return json(res, 400, { error: 'invalid_grant' });
    if (!device.approved)
        return json(res, 400, { error: 'authorization_pending' });
    devices.delete(form.get('device_code'));
    req.body = { grant_type: 'refresh_token', scope: device.scope };
    const accessToken = await service.buildToken(req, ttl, (header, payload) => {
        payload.scope = device.scope;
    });
    const refreshToken = oddly(crypto.randomUUID());
    issued.add(refreshToken);
    tokens.push(refreshToken, accessToken);
    json(res, 200, { access_token: accessToken, token_type: 'Bearer', expires_in: claim || ttl, refresh_token: refreshToken,
                     scope: device.scope });
}

async function handle(req, res) {
    const url = new URL(req.url, issuer.url);
    if (url.pathname === '/.well-known/openid-configuration' && req.method === 'GET') {
        if (discovery === 'missing')
            return json(res, 404, { error: 'not_found' });
        if (discovery === 'garbage') {
            res.writeHead(200, { 'Content-Type': 'text/html' });
            return res.end('<html>maintenance</html>');
        }
        return json(res, 200, {
            issuer: discovery === 'other-issuer' ? issuer.url + '/other' : issuer.url,
            authorization_endpoint: issuer.url + '/authorize',
            token_endpoint: discovery === 'http-token' ? 'http://auth.quillet.test/token' : issuer.url + '/token',
            device_authorization_endpoint: issuer.url + '/device_authorization',
            jwks_uri: issuer.url + '/jwks',
            response_types_supported: ['code'],
            grant_types_supported: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
            code_challenge_methods_supported: ['S256'],
            token_endpoint_auth_methods_supported: ['none', 'client_secret_post'],
        });
    }
    if (url.pathname === '/token' && req.method === 'POST') {
        const body = await readBody(req);
        const form = new URLSearchParams(body);
        forms.push({ path: url.pathname, ...Object.fromEntries(form) });
        if (form.get('grant_type') === 'urn:ietf:params:oauth:grant-type:device_code')
            return deviceToken(req, res, form);
        const answer = await forward(req, body);
        res.writeHead(answer.status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
        return res.end(answer.text);
    }
    if (url.pathname === '/device_authorization' && req.method === 'POST') {
        const form = new URLSearchParams(await readBody(req));
        forms.push({ path: url.pathname, ...Object.fromEntries(form) });
        const deviceCode = oddly(crypto.randomUUID());
        const userCode = crypto.randomBytes(4).toString('hex').toUpperCase();
        devices.set(deviceCode, { userCode, approved: false, scope: form.get('scope') || '' });
        return json(res, 200, { device_code: deviceCode, user_code: userCode, verification_uri: issuer.url + '/device',
                                expires_in: 300, interval: 1 });
    }
    if (url.pathname === '/device' && req.method === 'GET') {
        for (const device of devices.values())
            if (device.userCode === url.searchParams.get('user_code'))
                device.approved = true;
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        return res.end('approved');
    }
    if (url.pathname === '/test/issued' && req.method === 'GET')
        return json(res, 200, { tokens, refreshes });
    if (url.pathname === '/test/forms' && req.method === 'GET')
        return json(res, 200, forms);
    if (url.pathname.startsWith('/test/') && req.method === 'POST') {
        if (url.pathname === '/test/ttl')
            ttl = Number(url.searchParams.get('seconds'));
        else if (url.pathname === '/test/revoke')
            for (const token of issued)
                revoked.add(token);
        else if (url.pathname === '/test/discovery')
            discovery = url.searchParams.get('mode');
        else if (url.pathname === '/test/odd')
            odd = url.searchParams.get('on') === '1';
        else if (url.pathname === '/test/claim')
            claim = Number(url.searchParams.get('seconds'));
        else if (url.pathname === '/test/scope')
            scope = url.searchParams.get('value') || '';
        res.writeHead(204);
        return res.end();
    }
    service.requestHandler(req, res);
}

const server = https.createServer({ key: fs.readFileSync(args.key), cert: fs.readFileSync(args.cert) }, (req, res) => {
    handle(req, res).catch((error) => json(res, 500, { error: 'server_error', error_description: String(error) }));
});
server.listen(0, '127.0.0.1', () => {
    issuer.url = `https://127.0.0.1:${server.address().port}`;
    const folder = path.join(args.keydir, 'default', 'RS256');
    fs.mkdirSync(folder, { recursive: true });
    const pem = crypto.createPublicKey({ key: issuer.keys.get(key.kid), format: 'jwk' }).export({ type: 'spki', format: 'pem' });
    fs.writeFileSync(path.join(folder, key.kid), pem);
    process.stdout.write(`ISSUER ${issuer.url}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
