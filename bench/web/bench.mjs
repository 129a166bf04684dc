// The page against the command line, through the same relay to the same simulated
// boards: 16 KB into our bootloader on an ATmega32, 14 KB into Optiboot on an
// ATmega168. Prints each run's seconds and the page's time over the command line's.
// Usage: node bench.mjs BUILD_DIR [RUNS]  (bench/web/run.sh sets up the rest)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as h from '../../tests/web/harness.mjs';

const build = path.resolve(process.argv[2] || 'build');
const runs = Number(process.argv[3] || 3);
const avrsim = path.join(build, 'tools/avrsim/tarvex-avrsim');
const cli = path.join(build, 'src/app/tarvex-cli');
const optiboot = '/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega168.hex';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-web-bench-'));

const random = (size) => {
  const data = new Uint8Array(size);
  let x = 12345;
  for (let i = 0; i < size; ++i) data[i] = (x = (Math.imul(x, 1103515245) + 12345) >>> 0) >>> 24;
  return data;
};
const cases = [
  { name: 'our bootloader, ATmega32, 16 KB', image: random(16 * 1024), protocol: '0',
    sim: ['--mcu', 'atmega32', path.join(build, 'firmware/tarvex-boot-atmega32.elf')], cli: ['-n', '1'] },
  { name: 'Optiboot, ATmega168, 14 KB', image: h.stk500Image(14 * 1024), protocol: '1',
    sim: ['--mcu', 'atmega168', optiboot, '--external-reset', '--wrap-image'],
    cli: ['--protocol', 'stk500v1', '-p', 'm168'] },
];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function viaPage(browser, pageUrl, c, hex) {
  const board = await h.startBoard(avrsim, [...c.sim, '--time-limit', '120'], path.join(work, 'board'), work, 'sim');
  const relay = await h.startRelay(board, work);
  const { context, page } = await h.openPage(browser, pageUrl, relay.url);
  await h.choose(page, { flash: hex, protocol: c.protocol });
  const done = c.protocol === '0' ? 'body[data-served="1"]' : 'body[data-phase="done"]';
  const t0 = performance.now();
  await page.click('#connect');
  await page.waitForSelector(done + ', body[data-phase="failed"]', { timeout: 120000 });
  const s = (performance.now() - t0) / 1000;
  const failed = (await page.getAttribute('body', 'data-phase')) === 'failed';
  await context.close();
  await relay.stop();
  await board.stop();
  if (failed) throw new Error(c.name + ': the page failed');
  return s;
}

async function viaCli(c, hex) {
  const board = await h.startBoard(avrsim, [...c.sim, '--time-limit', '120'], path.join(work, 'board'), work, 'sim');
  const relay = await h.startRelay(board, work, true);
  const t0 = performance.now();
  const proc = spawn(cli, ['program', '-P', relay.hostPty, '-b', '115200', '-f', hex, ...c.cli], { stdio: 'pipe' });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const code = await new Promise((r) => proc.on('exit', r));
  const s = (performance.now() - t0) / 1000;
  await relay.stop();
  await board.stop();
  if (code !== 0) throw new Error(c.name + ': tarvex-cli exit ' + code + ': ' + out);
  return s;
}

const server = await h.servePage(path.join(build, 'web'));
const pageUrl = `http://127.0.0.1:${server.address().port}/index.html`;
const browser = await h.launchChromium(h.playwright().chromium);
try {
  for (const c of cases) {
    const hex = path.join(work, 'image.hex');
    fs.writeFileSync(hex, h.hexOf(c.image));
    const page = [], line = [];
    for (let k = 0; k < runs; ++k) {
      line.push(await viaCli(c, hex));
      page.push(await viaPage(browser, pageUrl, c, hex));
    }
    const p = median(page), l = median(line);
    console.log(`${c.name}: page ${page.map((s) => s.toFixed(3)).join(' ')} s, ` +
                `tarvex-cli ${line.map((s) => s.toFixed(3)).join(' ')} s; ` +
                `medians ${p.toFixed(3)} / ${l.toFixed(3)} s = ${(p / l).toFixed(3)} (goal <= 1.05)`);
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
