// The fleets the browser tests put into a node's store, as report lines
// "host<TAB>status<TAB>test<TAB>value", one report per host. `testFleet` is small and known line
// by line, so the tests can name what the page must show; `scaleFleet` is large and uniform.
//
//   node fleet.mjs test|scale [HOSTS] > FILE

import { writeFileSync } from 'node:fs';

const OK = 0, WARN = 1, CRIT = 2;

// The two hexadecimal digits of a latency code, and an "RTT" value as the daemon writes it: the
// highest code, then "peer:code" items, highest first (ties by name).
const hex = (code) => code.toString(16).toUpperCase().padStart(2, '0');
export function rttValue(pairs) {
  const sorted = [...pairs].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return [hex(sorted[0][1]), ...sorted.map(([peer, code]) => `${peer}:${hex(code)}`)].join(' ');
}

// Default thresholds: warn from code 150 (10 ms), crit from 176 (50 ms); 254 is a failed
// connection.
function rttStatus(pairs) {
  const worst = Math.max(...pairs.map((p) => p[1]));
  return worst >= 176 ? CRIT : worst >= 150 ? WARN : OK;
}

const pad2 = (i) => String(i).padStart(2, '0');

export const webHosts = Array.from({ length: 24 }, (_, i) => `web${pad2(i + 1)}`);
export const dbHosts = ['db1', 'db2', 'db3'];
export const SPACE_HOST = 'cache 1';
export const AMP_HOST = 'r&d-box';
// The value longer than any list shows whole: the lists cut it and end it in "…".
export const LONG_VALUE =
  'replica lag 4213 s behind primary db1; last applied transaction 0x7f3a9c22 at 2024-05-01 ' +
  'while relay log holds 18233 events; slave SQL thread stopped with error 1062 duplicate entry ' +
  "'4711' for key 'PRIMARY' on table orders.line_items; restart after manual fix";
// The hosts the tests act on, so they never step on each other.
export const ACK_HOST = 'web13', ACK_TEST = 'http';
export const REMOVE_HOST = 'web24';

export function testFleet() {
  const lines = [];
  const add = (host, status, test, value) => lines.push([host, status, test, value]);
  const all = [...webHosts, ...dbHosts, SPACE_HOST, AMP_HOST];
  for (const [i, host] of all.entries()) {
    add(host, OK, 'Hivrel.Version', '1.4.2');
    add(host, OK, 'Uptime', `${3 + (i % 17)} days`);
    add(host, OK, 'load', (0.1 + (i % 9) * 0.17).toFixed(2));
    // Enough OK lines for the OK list to run past three slices.
    add(host, OK, 'cpu', `${5 + (i % 40)}%`);
    add(host, OK, 'swap', `${i % 3}% used`);
    add(host, OK, 'inodes', `${11 + (i % 20)}% used`);
    add(host, OK, 'ntp', `offset ${1 + (i % 4)} ms`);
  }
  for (const [i, host] of webHosts.entries()) {
    const n = i + 1;
    add(host, n === 7 ? WARN : OK, 'disk', n === 7 ? '/var 91% used' : `/var ${20 + n}% used`);
    add(host, n === 13 || n === 14 ? CRIT : OK, 'http', n === 13 || n === 14 ? 'connection refused' : '200 OK 12ms');
    // A ring of latency measurements: each web host sees its two neighbours, and web05 has a
    // slow link and a dead one.
    const pairs = [
      [webHosts[(i + 1) % webHosts.length], 90 + (n % 7) * 5],
      [webHosts[(i + webHosts.length - 1) % webHosts.length], 95 + (n % 5) * 6],
    ];
    if (n === 5) pairs.push(['db1', 180], ['db3', 254]);
    if (n === 9) pairs.push(['db2', 160]);
    add(host, rttStatus(pairs), 'RTT', rttValue(pairs));
  }
  add('db1', OK, 'replication', 'primary');
  add('db2', CRIT, 'replication', LONG_VALUE);
  add('db3', WARN, 'replication', 'lag 12 s');
  for (const host of dbHosts) add(host, OK, 'RTT', rttValue([[dbHosts[(dbHosts.indexOf(host) + 1) % 3], 120]]));
  add(SPACE_HOST, WARN, 'memory', '87% used');
  add(AMP_HOST, CRIT, 'backup', 'last run failed & no space left');
  return lines;
}

// `hosts` hosts named node00001..., about 6% with a critical line, 6% with a warning, each
// with a handful of tests and an RTT line to two neighbours.
export function scaleFleet(hosts) {
  const lines = [];
  const name = (i) => `node${String(i + 1).padStart(5, '0')}`;
  for (let i = 0; i < hosts; i++) {
    const host = name(i);
    lines.push([host, OK, 'Hivrel.Version', '1.4.2']);
    lines.push([host, OK, 'Uptime', `${1 + (i % 40)} days`]);
    lines.push([host, i % 25 === 0 ? CRIT : OK, 'disk', i % 25 === 0 ? `/data ${97 + (i % 3)}% used` : `/data ${30 + (i % 50)}% used`]);
    lines.push([host, i % 17 === 0 ? WARN : OK, 'load', (0.2 + (i % 13) * 0.31).toFixed(2)]);
    lines.push([host, i % 40 === 0 ? CRIT : OK, 'ntp', i % 40 === 0 ? 'offset 2.3 s' : 'offset 1 ms']);
    const pairs = [[name((i + 1) % hosts), 100 + (i % 60)], [name((i + hosts - 1) % hosts), 110 + (i % 40)]];
    lines.push([host, rttStatus(pairs), 'RTT', rttValue(pairs)]);
  }
  return lines;
}

export const toText = (lines) => lines.map((l) => l.join('\t')).join('\n') + '\n';

if (import.meta.url === `file://${process.argv[1]}`) {
  const kind = process.argv[2];
  const lines = kind === 'scale' ? scaleFleet(Number(process.argv[3] || 10000)) : testFleet();
  writeFileSync(1, toText(lines));
}
