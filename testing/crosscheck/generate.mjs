// Signs catalog envelopes with the jose package (an implementation independent of ours) under the
// development catalog key, and writes them with their expected outcomes to fixtures/. The C++
// tests read the committed fixtures, so running this is only needed to renew them:
//   npm ci && npm run generate
// `node generate.mjs --verify FILE...` checks envelopes made by our own signer with jose instead.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createPublicKey } from 'node:crypto';
import { CompactSign, compactVerify, importPKCS8 } from 'jose';

const here = dirname(fileURLToPath(import.meta.url));
const pem = readFileSync(join(here, '../keys/catalog-signing.pem'), 'utf8');
const kid = 'karvo-catalog-2026-09';
const typ = 'karvo-catalog+jws';

if (process.argv[2] === '--verify') {
  const publicKey = createPublicKey(pem);
  let failed = 0;
  for (const file of process.argv.slice(3)) {
    try {
      const { protectedHeader } = await compactVerify(readFileSync(file, 'utf8'), publicKey, {
        algorithms: ['ES256'],
        typ,
      });
      console.log(`${file}: verified (kid ${protectedHeader.kid})`);
    } catch (error) {
      failed += 1;
      console.log(`${file}: ${error.code ?? error.message}`);
    }
  }
  process.exit(failed ? 1 : 0);
}

const key = await importPKCS8(pem, 'ES256');
const catalog = {
  version: 3,
  locations: [
    { name: 'Amsterdam', country: 'NL', outboundTags: ['nl-1', 'nl-2'] },
    { name: 'Москва', country: 'RU', outboundTags: ['ru-1'] },
  ],
};
const claims = {
  catalog,
  issuer: 'karvo',
  trustDomain: 'karvo.test',
  catalogId: 'main',
  securityEpoch: 3,
  catalogSequence: 118,
  issuedAt: 1765765714123,
  expiresAt: 1797301714123,
};

const cases = [
  { name: 'jose-catalog', header: { alg: 'ES256', typ, kid }, payload: JSON.stringify(claims),
    expected: 'accepted' },
  { name: 'jose-header-order-and-escapes', header: { kid, alg: 'ES256', typ },
    payload: '{"catalog":{"note":"\\u00e9\\ud83d\\ude00 \\"q\\""},"issuer":"karvo",' +
      '"trustDomain":"karvo.test","catalogId":"main","securityEpoch":0,"catalogSequence":0,' +
      '"issuedAt":0,"expiresAt":null}',
    expected: 'accepted' },
  { name: 'jose-pretty-payload', header: { alg: 'ES256', typ, kid },
    payload: JSON.stringify(claims, null, 2) + '\n', expected: 'accepted' },
  { name: 'jose-extra-header-member', header: { alg: 'ES256', typ, kid, cty: 'json' },
    payload: JSON.stringify(claims),
    expected: 'header: the header carries a field the profile does not admit' },
  { name: 'jose-payload-list', header: { alg: 'ES256', typ, kid }, payload: '[]',
    expected: 'payloadJson: the document is not an object' },
  { name: 'jose-payload-not-utf8', header: { alg: 'ES256', typ, kid },
    payloadBytes: Uint8Array.from([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xc3, 0x28, 0x22, 0x7d]),
    expected: 'encodingUtf8: bytes are not UTF-8' },
];

mkdirSync(join(here, 'fixtures'), { recursive: true });
const index = [];
for (const c of cases) {
  const bytes = c.payloadBytes ?? new TextEncoder().encode(c.payload);
  const jws = await new CompactSign(bytes).setProtectedHeader(c.header).sign(key);
  const file = `${c.name}.jws`;
  writeFileSync(join(here, 'fixtures', file), jws);
  index.push({ file, expected: c.expected, ...(c.payload !== undefined ? { payload: c.payload } : {}) });
}
writeFileSync(join(here, 'fixtures', 'index.json'), JSON.stringify(index, null, 2) + '\n');
console.log(`wrote ${index.length} envelopes to fixtures/`);
