// Sends one workload with nodemailer over one pooled SMTP connection, one sendMail per copy, each
// awaited before the next (one connection carries one message at a time anyway). With --pool N it
// keeps N connections and N messages under way at once.
//
//   node nodemailer_driver.mjs w1|w2|w3 HOST PORT FOLDER [--starttls CAFILE] [--pool N]
//      [--dkim KEYFILE DOMAIN SELECTOR]    (FOLDER as make_workloads.py wrote it)
//
// W1 one message per table row with the two placeholders filled in; W2 one message to 25 addresses
// at a time; W3 one message per address with attachment.bin, which nodemailer streams from the
// file and encodes in base64. With --starttls the connection must be upgraded with STARTTLS
// (requireTLS) before the first message, trusting the authority in CAFILE. Exits 0 when every copy
// was accepted. With --dkim every copy is signed with nodemailer's own DKIM signing, the private
// key (PEM) read from KEYFILE.
import { readFileSync } from 'node:fs';
import nodemailer from 'nodemailer';

const [workload, host, port, folder, ...rest] = process.argv.slice(2);
let pool = 1;
const poolAt = rest.indexOf('--pool');
if (poolAt >= 0) {
    pool = Number(rest[poolAt + 1]);
    rest.splice(poolAt, 2);
}
let dkim;
const dkimAt = rest.indexOf('--dkim');
if (dkimAt >= 0) {
    const [keyFile, domainName, keySelector] = rest.slice(dkimAt + 1, dkimAt + 4);
    dkim = { domainName, keySelector, privateKey: readFileSync(keyFile, 'ascii') };
    rest.splice(dkimAt, 4);
}
const options = rest;
if (!(pool >= 1) || (options.length && (options.length !== 2 || options[0] !== '--starttls'))) {
    console.error('usage: node nodemailer_driver.mjs w1|w2|w3 HOST PORT FOLDER [--starttls CAFILE] [--pool N] ' +
                  '[--dkim KEYFILE DOMAIN SELECTOR]');
    process.exit(2);
}
const security = options.length
    ? { requireTLS: true, tls: { ca: readFileSync(options[1]) } }
    : { ignoreTLS: true };
const sender = 'Bench Sender <sender@bench.test>';
const subject = 'Quarterly letter';
const batch = 25;

const lines = path =>
    readFileSync(`${folder}/${path}`, 'ascii')
        .split(/\r?\n/)
        .filter(line => line.trim());
// The body of the program's own message file: what follows the header block's empty line.
const body = readFileSync(`${folder}/w1.msg`, 'ascii').split('\r\n\r\n').slice(1).join('\r\n\r\n');

function* copies() {
    if (workload === 'w1') {
        for (const row of lines('w1.csv').slice(2)) {
            const [first, address, city] = row.split(';');
            const text = body.replace('FirstName', first).replace('City', city);
            yield { to: `${first} <${address}>`, text, envelope: { from: 'sender@bench.test', to: [address] } };
        }
    } else if (workload === 'w2') {
        const addresses = lines('w2.txt');
        for (let at = 0; at < addresses.length; at += batch)
            yield {
                to: 'Members <members@bench.test>',
                text: body,
                envelope: { from: 'sender@bench.test', to: addresses.slice(at, at + batch) }
            };
    } else {
        for (const address of lines('w3.txt'))
            yield {
                to: `<${address}>`,
                text: body,
                attachments: [{ filename: 'attachment.bin', path: `${folder}/attachment.bin` }],
                envelope: { from: 'sender@bench.test', to: [address] }
            };
    }
}

const transport = nodemailer.createTransport({
    host,
    port: Number(port),
    secure: false,
    ...security,
    pool: true,
    maxConnections: pool,
    maxMessages: Infinity,
    socketTimeout: 120000,
    ...(dkim ? { dkim } : {})
});
try {
    const all = copies();
    const worker = async () => {
        for (const copy of all) {
            const info = await transport.sendMail({ from: sender, subject, ...copy });
            if (info.rejected.length) throw new Error(`refused: ${info.rejected}`);
        }
    };
    await Promise.all(Array.from({ length: pool }, worker));
} finally {
    transport.close();
}
