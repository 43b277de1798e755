// Regenerates ru_direct.txt: the Russian IPv4 and IPv6 networks of the
// @ip-location-db/geo-whois-asn-country data set, as CIDR prefixes, one per line, sorted as text.
//
//   npm ci && npm run generate
//
// Ranges of the data set are inclusive start/end pairs. Adjacent Russian ranges are merged, each
// merged range is covered exactly by the fewest CIDR blocks, and the blocks are then fitted to the
// lengths the client accepts: IPv4 /13../32 (shorter blocks are split), IPv6 /33../64 (shorter
// blocks are split, longer ones are dropped: they are single end sites, not worth a rule each).
// The count and the data set's version are written to ru_direct.stamp beside the list.

import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const pkgDir = dirname(require.resolve('@ip-location-db/geo-whois-asn-country/package.json'));
const pkg = JSON.parse(readFileSync(join(pkgDir, 'package.json'), 'utf8'));
const COUNTRY = 'RU';

const families = {
  v4: { bits: 32, minLen: 13, maxLen: 32, file: 'geo-whois-asn-country-ipv4-num.csv' },
  v6: { bits: 128, minLen: 33, maxLen: 64, file: 'geo-whois-asn-country-ipv6-num.csv' },
};

function readRanges(fam) {
  const ranges = [];
  for (const line of readFileSync(join(pkgDir, fam.file), 'utf8').split('\n')) {
    const [start, end, cc] = line.trim().split(',');
    if (cc !== COUNTRY) continue;
    ranges.push([BigInt(start), BigInt(end)]);
  }
  ranges.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  const merged = [];
  for (const [s, e] of ranges) {
    const last = merged[merged.length - 1];
    if (last && s <= last[1] + 1n) {
      if (e > last[1]) last[1] = e;
    } else {
      merged.push([s, e]);
    }
  }
  return merged;
}

// Fewest aligned blocks that cover [start, end] exactly, as [base, prefixLength].
function rangeToBlocks(start, end, bits) {
  const blocks = [];
  let s = start;
  while (s <= end) {
    let size = bits;  // log2 of the block size
    while (size > 0 && (s & ((1n << BigInt(size)) - 1n)) !== 0n) size--;
    while (size > 0 && s + (1n << BigInt(size)) - 1n > end) size--;
    blocks.push([s, bits - size]);
    s += 1n << BigInt(size);
  }
  return blocks;
}

function fit(blocks, fam) {
  const out = [];
  for (const [base, len] of blocks) {
    if (len > fam.maxLen) continue;
    if (len >= fam.minLen) {
      out.push([base, len]);
      continue;
    }
    const step = 1n << BigInt(fam.bits - fam.minLen);
    const pieces = 1n << BigInt(fam.minLen - len);
    for (let i = 0n; i < pieces; i++) out.push([base + i * step, fam.minLen]);
  }
  return out;
}

function formatV4(n) {
  return [24n, 16n, 8n, 0n].map((shift) => ((n >> shift) & 255n).toString()).join('.');
}

// RFC 5952 text: lower-case hex, leading zeros dropped, the longest run of two or more zero
// groups (the first when tied) written as "::".
function formatV6(n) {
  const groups = [];
  for (let i = 7; i >= 0; i--) groups.push(Number((n >> BigInt(i * 16)) & 0xffffn));
  let bestStart = -1;
  let bestLen = 0;
  for (let i = 0; i < 8; ) {
    if (groups[i] !== 0) {
      i++;
      continue;
    }
    let j = i;
    while (j < 8 && groups[j] === 0) j++;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  const hex = groups.map((g) => g.toString(16));
  if (bestStart < 0) return hex.join(':');
  const head = hex.slice(0, bestStart).join(':');
  const tail = hex.slice(bestStart + bestLen).join(':');
  return `${head}::${tail}`;
}

const lines = [];
const counts = {};
for (const [name, fam] of Object.entries(families)) {
  const blocks = fit(readRanges(fam).flatMap(([s, e]) => rangeToBlocks(s, e, fam.bits)), fam);
  const fmt = name === 'v4' ? formatV4 : formatV6;
  counts[name] = blocks.length;
  for (const [base, len] of blocks) lines.push(`${fmt(base)}/${len}`);
}
// Plain code-unit order, the same order as a byte-wise sort of the ASCII lines.
lines.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
writeFileSync(join(here, 'ru_direct.txt'), lines.map((l) => `${l}\n`).join(''));
// The data set's versions end in its build time, YYYYMMDDHH.
const stamp = /\.(\d{4})(\d{2})(\d{2})\d{2}$/.exec(pkg.version);
writeFileSync(
  join(here, 'ru_direct.stamp'),
  `source ${pkg.name}@${pkg.version}\n` +
    (stamp ? `data ${stamp[1]}-${stamp[2]}-${stamp[3]}\n` : '') +
    `country ${COUNTRY}\n` +
    `prefixes ${lines.length} (IPv4 ${counts.v4}, IPv6 ${counts.v6})\n`,
);
console.log(`ru_direct.txt: ${lines.length} prefixes (IPv4 ${counts.v4}, IPv6 ${counts.v6})`);
