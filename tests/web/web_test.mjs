// The page in headless chromium programs simulated boards through the serial
// stand-in and the relay: our bootloader on the ATmega328P and the ATmega2560,
// Debian's Optiboot on the ATmega328P. The dumps must equal the images; bad input
// and a vanished port must be said plainly.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from './harness.mjs';

const build = process.env.TARVEX_BUILD;
const webBuild = process.env.TARVEX_WEB_BUILD;
const artefacts = process.env.TARVEX_WEB_ARTEFACTS || path.join(webBuild, 'test-artefacts');
const avrsim = path.join(build, 'tools/avrsim/tarvex-avrsim');
const images = path.join(build, 'tests/firmware/images');
const optiboot = '/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex';
const { chromium } = h.playwright();

const read = (file) => new Uint8Array(fs.readFileSync(file));
// Bits 3..2 (BLB0) and 5..4 (BLB1) of each mode, with bits 7, 6, 1, 0 set.
const lockByte = (app, boot) => 0xc3 | [0x0c, 0x08, 0x00, 0x04][app] | [0x30, 0x20, 0x00, 0x10][boot];

let browser, server, pageUrl;
fs.mkdirSync(artefacts, { recursive: true });

before(async () => {
  server = await h.servePage(path.resolve(webBuild));
  pageUrl = `http://127.0.0.1:${server.address().port}/index.html`;
  browser = await h.launchChromium(chromium);
});
after(async () => {
  await browser?.close();
  server?.close();
});

// One board: start(dir) gives it and its relay, then the page; run() drives them, the
// rest is torn down. The screenshot of a passed run stays as dir/page.png; the rest goes.
async function withRig(name, start, run, pageOptions) {
  const dir = fs.mkdtempSync(path.join(artefacts, name + '-'));
  const { board, relay } = await start(dir);
  const { context, page } = await h.openPage(browser, pageUrl, relay.url, pageOptions);
  let ok = false;
  try {
    await run({ page, board, dir });
    assert.deepEqual(page.violations, [], 'the Content-Security-Policy refused something');
    ok = true;
  } finally {
    await page.screenshot({ path: path.join(dir, 'page.png') });
    fs.writeFileSync(path.join(dir, 'messages.txt'), (await h.messages(page)).join('\n') + '\n');
    await context.close();
    await relay.stop();
    await board.stop();
    if (ok) for (const f of fs.readdirSync(dir)) if (f !== 'page.png') fs.rmSync(path.join(dir, f), { recursive: true });
  }
}

// One board on the simulator.
function withBoard(name, simArgs, run) {
  return withRig(name, async (dir) => {
    const board = await h.startBoard(avrsim, [...simArgs, '--time-limit', '120'], path.join(dir, 'board'), dir, 'sim');
    return { board, relay: await h.startRelay(board, dir) };
  }, run);
}

function expectMemory(file, want, what) {
  const got = read(file);
  assert.equal(h.firstDifference(got, want), null, what);
}

describe('our bootloader', () => {
  const cases = [
    { chip: 'atmega328p', flash: 32 * 1024, eeprom: 1024, protocol: '0', withEeprom: true, lock: [1, 2] },
    // Auto: the target speaks first, so the page stays with our protocol.
    { chip: 'atmega2560', flash: 256 * 1024, eeprom: 4096, protocol: '2', withEeprom: false, lock: null },
    // Printer and custom boards' chips: the first three with codes of the extension.
    { chip: 'atmega324p', name: 'ATmega324P', flash: 32 * 1024, eeprom: 1024, protocol: '0', withEeprom: true, lock: [0, 1] },
    { chip: 'atmega644p', name: 'ATmega644P', flash: 64 * 1024, eeprom: 2048, protocol: '0', withEeprom: true, lock: null },
    { chip: 'atmega1284p', name: 'ATmega1284P', flash: 128 * 1024, eeprom: 4096, protocol: '2', withEeprom: true, lock: null },
    { chip: 'atmega1281', name: 'ATmega1281', flash: 128 * 1024, eeprom: 4096, protocol: '0', withEeprom: false, lock: null },
  ];
  for (const c of cases) {
    test(`programs a simulated ${c.chip}`, async () => {
      const app = path.join(images, `app-${c.chip}`);
      const elf = path.join(build, `firmware/tarvex-boot-${c.chip}.elf`);
      await withBoard(c.chip, ['--mcu', c.chip, elf], async ({ page, board }) => {
        await h.choose(page, { flash: app + '.hex', eeprom: c.withEeprom ? app + '.eep' : null,
                               protocol: c.protocol, lock: c.lock });
        await page.click('#connect');
        await board.line('APP 1 ', 90000);
        await page.waitForSelector('body[data-served="1"]', { timeout: 10000 });
        const out = board.outDir;
        const want = h.memoryOf(c.flash, [[0, read(app + '.bin')],
                                          [c.flash - 1024, read(path.join(images, `boot-${c.chip}.bin`))]]);
        expectMemory(path.join(out, 'flash.bin'), want, 'flash');
        const eep = c.withEeprom ? [[0, read(app + '.eep.bin')]] : [];
        expectMemory(path.join(out, 'eeprom.bin'), h.memoryOf(c.eeprom, eep), 'EEPROM');
        const lock = c.lock ? lockByte(...c.lock) : 0xff;
        assert.equal(fs.readFileSync(path.join(out, 'lock.txt'), 'utf8').trim(),
                     '0x' + lock.toString(16).toUpperCase());
        const log = await h.messages(page);
        assert.ok(log.includes('Application Code Runing!!!'), log.join('\n'));
        // The session's judged report, as the command line prints it.
        assert.ok(log.some((l) => l.startsWith('USB 1a86:7523: target 1: OK: ')), log.join('\n'));
        assert.equal(await page.textContent('#field0'), c.name ?? (c.chip === 'atmega2560' ? 'ATmega2560' : 'ATmega328P'));
        assert.ok(log.some((l) => l.startsWith(`USB 1a86:7523: target 1: OK: ${c.name ?? ''}`)), log.join('\n'));
        assert.equal(await page.textContent('#status'), 'Succesful finished, Waiting for next target');
        // The bar stays full at the end, as the figures beside it say.
        assert.equal(await page.$eval('#bar', (e) => e.style.width), '100%');
        // Each answer went out in one write: far fewer writes than bytes.
        const writes = await page.evaluate(() => window.__serialWrites);
        assert.ok(writes > 0 && writes < 2 * (read(app + '.bin').length / 64), `${writes} writes`);
        assert.deepEqual(page.errors, []);
      });
    });
  }
});

// A newer bootloader's chip (the virtual target with a code of the extension this page has
// no row for): the page names the code in its Device field and its log, and programs it.
test('names a device code it does not know and programs the board by its sizes', async () => {
  const target = path.join(build, 'tools/target/tarvex-target');
  await withRig('unknown', async (dir) => {
    const board = await h.startBoard(target, ['--device', 'ATmega1284P', '--device-code', '0x9A', '--wants', 'flash',
                                              '--timeout', '60'], path.join(dir, 'board'), dir, 'target');
    return { board, relay: await h.startRelay(board, dir) };
  }, async ({ page, board, dir }) => {
    const image = h.stk500Image(6 * 1024);
    fs.writeFileSync(path.join(dir, 'app.hex'), h.hexOf(image));
    await h.choose(page, { flash: path.join(dir, 'app.hex'), protocol: '0' });
    await page.click('#connect');
    await board.line('DONE', 60000);
    await page.waitForSelector('body[data-served="1"]', { timeout: 10000 });
    const log = await h.messages(page);
    assert.ok(log.includes('Unknown device code 0x9A: this Tarvex does not know the chip; it is served by the sizes ' +
                           'the target reports'), log.join('\n'));
    assert.ok(log.some((l) => l.startsWith('USB 1a86:7523: target 1: OK: Unknown (0x9A), flash 24 pages of 256 bytes')),
              log.join('\n'));
    assert.equal(await page.textContent('#field0'), 'Unknown (0x9A)');
    assert.equal(await page.textContent('#notice'), 'USB 1a86:7523: Unknown device code 0x9A: this Tarvex does not ' +
                 'know the chip; it is served by the sizes the target reports');
    assert.equal(await page.textContent('#field3'), '128k Bytes');
    const flash = read(path.join(board.outDir, 'flash.bin'));
    assert.equal(h.firstDifference(flash.subarray(0, image.length), image), null, 'the flash');
    assert.deepEqual(page.errors, []);
  });
});

describe('Optiboot (STK500v1)', () => {
  // The chip's watchdog, left running by the bootloader, restarts the application
  // again and again, and each start writes the dumps anew: take one that is whole.
  async function wholeFlash(file, size) {
    let flash = read(file);
    for (let tries = 0; flash.length !== size && tries < 50; ++tries) {
      await new Promise((r) => setTimeout(r, 20));
      flash = read(file);
    }
    return flash;
  }

  test('programs and verifies a simulated ATmega328P after a DTR pulse, then the next board', { skip: !fs.existsSync(optiboot) &&
      'Debian\'s Optiboot is missing: scripts/setup.sh installs arduino-core-avr' }, async () => {
    // Two boards on the cable: 20 ms after the first one's application starts, a
    // fresh one (only the bootloader) stands in its place, waiting for the host.
    await withBoard('optiboot', ['--mcu', 'atmega328p', optiboot, '--external-reset', '--wrap-image',
                                 '--sessions', '2', '--next-board-ms', '20'],
      async ({ page, board, dir }) => {
        // Applications that loop where they start, so the chip stays in them and the dumps stand;
        // the second differs, so that its board shows it was written with the file chosen for it.
        const first = h.stk500Image(30 * 1024), second = h.stk500Image(30 * 1024, 11);
        fs.writeFileSync(path.join(dir, 'first.hex'), h.hexOf(first));
        fs.writeFileSync(path.join(dir, 'second.hex'), h.hexOf(second));
        await h.choose(page, { flash: path.join(dir, 'first.hex'), protocol: '1' });
        await page.click('#connect');
        await page.waitForSelector('body[data-phase="done"], body[data-phase="failed"]', { timeout: 90000 });
        let log = await h.messages(page);
        assert.equal(await page.getAttribute('body', 'data-phase'), 'done', log.join('\n'));
        const report = (n) => new RegExp(`^USB 1a86:7523: target ${n}: OK: ATmega328P, flash 240 pages of 128 bytes, verified, \\d+ ms$`);
        assert.ok(log.some((l) => report(1).test(l)), log.join('\n'));
        assert.match(await page.textContent('#portState'), /^Connected: USB 1a86:7523: target 1: OK: ATmega328P, /);
        assert.equal(await page.textContent('#status'), 'Succesful finished, Waiting for next target');
        assert.equal(await page.textContent('#field0'), 'ATmega328P');
        assert.ok(await page.isVisible('#nextBoard'));
        assert.deepEqual(await page.evaluate(() => window.__serialSignals),
                         [{ dataTerminalReady: true }, { dataTerminalReady: false }]);

        // The next board, with the other file: the fresh bootloader waits about a second.
        await page.setInputFiles('#flashFile', path.join(dir, 'second.hex'));
        await page.waitForFunction(() => document.getElementById('flashLast').textContent.startsWith('second.hex'));
        await page.click('#nextBoard');
        await page.waitForSelector('body[data-served="2"], body[data-phase="failed"], body[data-phase="closed"]', { timeout: 90000 });
        log = await h.messages(page);
        assert.equal(await page.getAttribute('body', 'data-phase'), 'done', log.join('\n'));
        assert.ok(log.some((l) => report(2).test(l)), log.join('\n'));
        assert.equal(await page.textContent('#served'), 'Boards programmed: 2');
        assert.equal(await page.textContent('#yield'), '2 good, 0 failed');
        // A pulse for each board.
        assert.equal((await page.evaluate(() => window.__serialSignals)).length, 4);
        await board.line('APP 2 ', 20000);

        const one = await wholeFlash(path.join(board.outDir, 'session-1/flash.bin'), 32 * 1024);
        assert.equal(h.firstDifference(one.subarray(0, first.length), first), null, 'the first board\'s flash');
        const two = await wholeFlash(path.join(board.outDir, 'session-2/flash.bin'), 32 * 1024);
        assert.equal(h.firstDifference(two.subarray(0, second.length), second), null, 'the second board\'s flash');
      });
  });

  const mega = '/usr/share/arduino/hardware/arduino/avr/bootloaders/stk500v2/stk500boot_v2_mega2560.hex';
  test('programs and verifies a simulated Mega 2560 through its STK500v2 bootloader', { skip: !fs.existsSync(mega) &&
      'the Mega 2560\'s bootloader is missing: scripts/setup.sh installs arduino-core-avr' }, async () => {
    await withBoard('mega', ['--mcu', 'atmega2560', mega, '--external-reset'], async ({ page, board, dir }) => {
      const image = h.stk500Image(8 * 1024);
      fs.writeFileSync(path.join(dir, 'app.hex'), h.hexOf(image));
      const value = await page.evaluate(() => [...document.querySelectorAll('#protocol option')]
        .find((o) => o.textContent === 'STK500v2').value);
      await h.choose(page, { flash: path.join(dir, 'app.hex'), protocol: value });
      await page.click('#connect');
      await page.waitForSelector('body[data-phase="done"], body[data-phase="failed"]', { timeout: 90000 });
      const log = await h.messages(page);
      assert.equal(await page.getAttribute('body', 'data-phase'), 'done', log.join('\n'));
      assert.ok(log.some((l) => /: target 1: OK: ATmega2560, flash 32 pages of 256 bytes, verified, \d+ ms$/.test(l)),
                log.join('\n'));
      assert.equal(await page.textContent('#field0'), 'ATmega2560');
      await board.line('APP 1 ', 20000);
      const flash = await wholeFlash(path.join(board.outDir, 'flash.bin'), 256 * 1024);
      assert.equal(h.firstDifference(flash.subarray(0, image.length), image), null, 'the flash');
    });
  });

  const atmegaboot = '/usr/share/arduino/hardware/arduino/avr/bootloaders/atmega/ATmegaBOOT_168_atmega328.hex';
  test('Auto finds an older bootloader at 57600 baud, opening the port again at that rate', { skip: !fs.existsSync(atmegaboot) &&
      'Debian\'s ATmegaBOOT is missing: scripts/setup.sh installs arduino-core-avr' }, async () => {
    await withBoard('auto', ['--mcu', 'atmega328p', atmegaboot, '--boot-start', '7800', '--external-reset', '--sessions', '6'],
      async ({ page, dir }) => {
        const image = h.stk500Image(4 * 1024);
        fs.writeFileSync(path.join(dir, 'app.hex'), h.hexOf(image));
        await h.choose(page, { flash: path.join(dir, 'app.hex'), protocol: '2' });
        await page.click('#connect');
        await page.waitForSelector('body[data-phase="done"], body[data-phase="failed"]', { timeout: 90000 });
        const log = await h.messages(page);
        assert.equal(await page.getAttribute('body', 'data-phase'), 'done', log.join('\n'));
        assert.ok(log.some((l) => /^Auto found STK500v1 at 57600 baud, \d+ ms after the reset \(try 3\)$/.test(l)), log.join('\n'));
        assert.ok(log.some((l) => /^USB 1a86:7523: target 1: OK: ATmega328P, found STK500v1 at 57600 baud, flash 32 pages of 128 bytes, verified, \d+ ms$/.test(l)),
                  log.join('\n'));
      });
  });

  test('a DTR line the adapter refuses and lock bits it cannot set are said once, and the board is still programmed',
       { skip: !fs.existsSync(optiboot) && 'Debian\'s Optiboot is missing' }, async () => {
    // The open itself resets this board (as a real port's open raises DTR), so the sync still finds it.
    await withBoard('nodtr', ['--mcu', 'atmega328p', optiboot, '--external-reset', '--wrap-image'],
      async ({ page, dir }) => {
        const image = h.stk500Image(4 * 1024);
        fs.writeFileSync(path.join(dir, 'app.hex'), h.hexOf(image));
        await page.evaluate(() => { window.__refuseSignals = true; });
        await h.choose(page, { flash: path.join(dir, 'app.hex'), protocol: '1', lock: [1, 2] });
        await page.click('#connect');
        await page.waitForSelector('body[data-phase="done"], body[data-phase="failed"]', { timeout: 90000 });
        const log = await h.messages(page);
        assert.equal(await page.getAttribute('body', 'data-phase'), 'done', log.join('\n'));
        const pulse = log.filter((l) => l.endsWith(': the DTR pulse reset nothing; reset the board by hand'));
        assert.equal(pulse.length, 1, log.join('\n'));
        assert.match(pulse[0], /^the port has no DTR line to pulse \(Failed to set control signals\.\)/);
        // Said while the board started; gone once the board passed.
        assert.equal(await page.isVisible('#notice'), false);
        assert.equal(log.filter((l) => l === 'Lock bits cannot be set through an STK500v1 bootloader: not sent').length,
                     1, log.join('\n'));
        assert.ok(log.some((l) => /: target 1: OK: ATmega328P, flash 32 pages of 128 bytes, verified, /.test(l)),
                  log.join('\n'));
        assert.deepEqual(page.errors, []);
      });
  });
});

// A Leonardo-like board: its sketch's port is touched at 1200 baud, its bootloader's
// port is a new device the page may use only once the operator chose it (one click),
// then on the next board it is taken as it appears; it goes when the board leaves, and
// the sketch's port comes back.
describe('a USB board started by the 1200-baud touch', () => {
  const target = path.join(build, 'tools/target/tarvex-target');
  for (const name of ['ttyACM1', 'ttyACM0']) {
    test(`follows the board to its bootloader's port (${name}) and programs it, board after board`, async () => {
      await withRig('touch-' + name, (dir) => h.startUsbBoard(target, path.join(dir, 'board'),
        ['--bootloader-name', name, '--reenumerate-ms', '200', '--sessions', '2'], dir), async ({ page, board, dir }) => {
        await board.line('APPEARED sketch', 10000);
        const image = h.stk500Image(6000, 3);
        fs.writeFileSync(path.join(dir, 'app.hex'), h.hexOf(image));
        const value = await page.evaluate(() => [...document.querySelectorAll('#protocol option')]
          .find((o) => o.textContent === 'AVR109').value);
        await h.choose(page, { flash: path.join(dir, 'app.hex'), protocol: value });
        const back = "the sketch's port USB 2341:8036 is back";
        const expected = [
          'no AVR109 bootloader answered on USB 2341:8036: touched it at 1200 baud to start the board\'s bootloader',
          'the bootloader\'s port is USB 2341:0036, which appeared after the touch of USB 2341:8036',
          'Open Serial Port......',
        ];
        for (let n = 1; n <= 2; ++n) {
          await page.click('#connect');
          if (n === 1) {
            // Not allowed yet: the operator is asked to choose it, with one click.
            await page.waitForSelector('#choosePort', { state: 'visible', timeout: 10000 });
            await page.click('#choosePort');
          }
          const hasBack = (want) => page.waitForFunction(([t, w]) =>
            [...document.querySelectorAll('#messages li')].some((li) => li.textContent === t) === w, [back, want],
            { timeout: 30000 }).catch(() => {});
          await hasBack(false);  // the touch starts a new log
          await hasBack(true);
          const log = await h.messages(page);
          assert.deepEqual(log.slice(0, 3), expected, log.join('\n'));
          assert.ok(log.some((l) => /^USB 2341:0036: target 1: OK: ATmega32U4, flash 47 pages of 128 bytes, verified, \d+ ms$/.test(l)),
                    log.join('\n'));
          assert.deepEqual(log.slice(-2), ['Close Serial Port......', back], log.join('\n'));
          assert.equal(await page.textContent('#status'), 'Succesful finished, Waiting for next target');
          assert.equal(await page.$eval('#status', (e) => e.classList.contains('alert')), false);
          assert.equal(await page.isVisible('#choosePort'), false);
          assert.equal(await page.isEnabled('#connect'), true);
          await board.line(n === 1 ? 'APPEARED sketch' : 'DONE', 10000);
          const flash = read(path.join(board.outDir, `session-${n}/flash.bin`));
          assert.equal(h.firstDifference(flash.subarray(0, image.length), image), null, `board ${n}'s flash`);
          board.lines.length = 0;  // the next APPEARED is the next board's
        }
        // The sketch's port chosen twice, the bootloader's once: the second time it was allowed already.
        assert.deepEqual(await page.evaluate(() => window.__requested.map((i) => i.usbProductId)), [0x8036, 0x0036, 0x8036]);
        assert.deepEqual(page.errors, []);
        assert.deepEqual(page.violations, []);
      }, { ports: true });
    });
  }
});

describe('bad input', () => {
  test('a broken HEX file names its line; the good file chosen after it is programmed', async () => {
    const app = path.join(images, 'app-atmega328p');
    const dir = fs.mkdtempSync(path.join(artefacts, 'broken-'));
    const broken = path.join(dir, 'broken.hex');
    const lines = fs.readFileSync(app + '.hex', 'utf8').split('\n');
    lines[2] = lines[2].slice(0, -2) + (lines[2].endsWith('00') ? '01' : '00');  // a wrong checksum
    fs.writeFileSync(broken, lines.join('\n'));
    await withBoard('broken', ['--mcu', 'atmega328p', path.join(build, 'firmware/tarvex-boot-atmega328p.elf')],
      async ({ page, board }) => {
        await h.choose(page, { flash: broken });
        // The file is read and the list drawn a moment after the choice.
        await page.waitForFunction(() => [...document.querySelectorAll('#messages li')]
          .some((li) => li.textContent.startsWith('Error in HEX File Line #')), null, { timeout: 10000 })
          .catch(() => {});
        const log = await h.messages(page);
        assert.ok(log.some((l) => l.startsWith('Error in HEX File Line #3: ')), log.join('\n'));
        // On the status line in its error colour too, and no size for a file that cannot be used.
        assert.match(await page.textContent('#status'), /^Error in HEX File Line #3: /);
        assert.ok(await page.$eval('#status', (e) => e.classList.contains('alert')));
        assert.equal(await page.textContent('#flashLast'), 'broken.hex: cannot be used');
        await h.choose(page, { flash: app + '.hex' });
        await page.waitForFunction(() => /^app-atmega328p\.hex, \d+ bytes$/.test(document.getElementById('flashLast').textContent));
        await page.click('#connect');
        await board.line('APP 1 ', 90000);
        await page.waitForSelector('body[data-served="1"]', { timeout: 10000 });
        const out = board.outDir;
        const want = h.memoryOf(32 * 1024, [[0, read(app + '.bin')],
                                            [31 * 1024, read(path.join(images, 'boot-atmega328p.bin'))]]);
        expectMemory(path.join(out, 'flash.bin'), want, 'flash');
      });
    fs.rmSync(dir, { recursive: true });
  });

  test('a port that vanishes mid-transfer is said so, and the page can connect again', async () => {
    const app = path.join(images, 'app-atmega2560');
    await withBoard('vanish', ['--mcu', 'atmega2560', path.join(build, 'firmware/tarvex-boot-atmega2560.elf')],
      async ({ page, board }) => {
        await h.choose(page, { flash: app + '.hex' });
        await page.click('#connect');
        await page.waitForFunction(() => /Sending Page #20(?!\d)/.test(document.getElementById('messages').textContent),
                                   null, { timeout: 30000 });
        await board.stop();
        await page.waitForSelector('body[data-phase="closed"]', { timeout: 10000 });
        const status = await page.textContent('#status');
        assert.match(status, /^The serial port is gone: /);
        assert.equal(await page.getAttribute('body', 'data-ended'), 'vanished');
        // The target cut off is judged: what it got, and why it failed.
        const log = await h.messages(page);
        assert.ok(log.some((l) => /^USB 1a86:7523: target 1: FAILED: ATmega2560, flash \d+ pages of 256 bytes, .*: The serial port is gone: /.test(l)),
                  log.join('\n'));
        assert.ok(await page.$eval('#status', (e) => e.classList.contains('alert')));
        assert.equal(await page.isEnabled('#connect'), true);
      });
  });

  test('damaged saved choices are set aside with a message, the defaults used', async () => {
    const context = await browser.newContext();
    await context.addInitScript(`(${h.standIn})("ws://127.0.0.1:9")`);
    await context.addInitScript(() => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('tarvex.settings', '{"protocol": "1", "baud": 576');
        sessionStorage.setItem('seeded', '1');
      }
    });
    const page = await context.newPage();
    await page.goto(pageUrl);
    await page.waitForSelector('body[data-ready="1"]');
    const log = await h.messages(page);
    assert.ok(log.some((l) => l.startsWith('The saved choices could not be read')), log.join('\n'));
    assert.equal(await page.inputValue('#baud'), '115200');
    assert.equal(await page.evaluate(() => localStorage.getItem('tarvex.settings.damaged')),
                 '{"protocol": "1", "baud": 576');
    // A choice made now is kept for the next visit.
    await page.selectOption('#protocol', '2');
    await page.selectOption('#baud', '500000');
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]');
    assert.equal(await page.inputValue('#protocol'), '2');
    assert.equal(await page.inputValue('#baud'), '500000');
    await context.close();
  });

  test('a port that cannot be opened is said on the status line in its error colour', async () => {
    const context = await browser.newContext();
    // A relay that is not there: the port is chosen, its open fails.
    await context.addInitScript(`(${h.standIn})(${JSON.stringify(h.relayThroughPage(pageUrl, 'ws://127.0.0.1:9'))})`);
    const page = await context.newPage();
    h.watchPolicy(page);
    await page.goto(pageUrl);
    await page.waitForSelector('body[data-ready="1"]');
    await page.click('#connect');
    await page.waitForFunction(() => document.getElementById('status').classList.contains('alert'), null,
                               { timeout: 10000 });
    const status = await page.textContent('#status');
    assert.ok(status.startsWith('Cannot open the port at 115200 baud: '), status);
    assert.ok((await h.messages(page)).includes(status));
    assert.deepEqual(page.violations, []);
    await context.close();
  });

  test('a browser without Web Serial is told which browsers have it', async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => { delete Navigator.prototype.serial; });
    const page = await context.newPage();
    await page.goto(pageUrl);
    await page.waitForSelector('body[data-ready="1"]');
    const text = await page.textContent('#unsupported');
    assert.match(text, /Chrome, Edge or Opera/);
    assert.equal(await page.isEnabled('#connect'), false);
    await context.close();
  });
});
