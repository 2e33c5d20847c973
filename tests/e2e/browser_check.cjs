// A real browser on the viewer's pages: Debian's chromium driven by playwright-core.
// Usage: node browser_check.cjs LAUNCH_URL SCREENSHOT_PATH   (playwright-core on NODE_PATH)
// Prints one line per failed check and exits with 1 when any failed.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const [launchUrl, screenshotPath] = process.argv.slice(2);
const origin = 'http://127.0.0.1:4587';
const keepAliveScript =
  '<script>setInterval(function(){var x;if(window.XMLHttpRequest){x=new XMLHttpRequest();}' +
  'else{x=new ActiveXObject("Microsoft.XMLHTTP");}x.open("GET","/_ping",false);x.send();' +
  '},60000)</script>';

const failures = [];
function check(condition, message) {
  if (!condition) {
    failures.push(message);
    console.log('FAIL: ' + message);
  }
  return condition;
}

// The chromium found on PATH: users' browsers live in different places.
function findChromium() {
  for (const folder of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(folder, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) {
        // not here
      }
    }
  }
  throw new Error('no chromium on PATH');
}

function pathOf(url) {
  return new URL(url).pathname;
}

// The main page: reached through the index redirect, with the script right after <head>.
async function checkStartPage(page) {
  const response = await page.goto(launchUrl, { waitUntil: 'load', timeout: 30000 });
  if (!check(response !== null, 'no answer for the launch URL')) return;
  const chain = [];
  for (let request = response.request(); request; request = request.redirectedFrom()) {
    chain.unshift(request);
  }
  check(chain.length === 2 && chain[0].url() === launchUrl,
        'not one redirect from the launch URL: ' + chain.map((r) => r.url()).join(' -> '));
  const redirect = chain.length > 1 ? await chain[0].response() : null;
  check(redirect !== null && redirect.status() === 301,
        'the launch URL was not answered with 301');
  check(pathOf(response.url()) === '/index%2Ehtml' || pathOf(response.url()) === '/index.html',
        'the redirect led to ' + response.url());
  console.log('start page: ' + chain.map((r) => r.url()).join(' -> ') + ' ' + response.status());
  check(response.status() === 200, 'start page status ' + response.status());
  check((await page.title()) === 'Sample help', 'start page title ' + (await page.title()));

  const source = await response.text();
  const head = source.indexOf('<head>');
  check(head >= 0 && source.startsWith(keepAliveScript, head + 6),
        'the script does not stand right after <head>: ' + source.slice(0, 300));
  check(source.split(keepAliveScript).length === 2, 'the script is not in the page once');
  const first = await page.evaluate(() => document.head.firstElementChild.outerHTML);
  check(first === keepAliveScript, 'the first element of the head is ' + first);
  // The stylesheet beside the page loaded too.
  const styled = await page.evaluate(() => document.styleSheets.length === 1 &&
                                           document.styleSheets[0].cssRules.length > 0);
  check(styled, 'style.css was not applied');
  // The site's own script ran, and its picture loaded.
  const scripted = await page.evaluate(() =>
    document.documentElement.classList.contains('scripted'));
  check(scripted, 'script.js did not run');
  const book = await page.evaluate(() => {
    const image = document.querySelector('h1 img');
    return image ? [image.complete, image.naturalWidth, image.naturalHeight] : null;
  });
  check(book !== null && book[0] && book[1] > 0, 'images/book.png did not load: ' + book);
}

// With the page's clock run past 60 s, its own script asks for /_ping and gets 200.
async function checkKeepAlive(page) {
  const early = [];
  const listener = (request) => {
    if (pathOf(request.url()) === '/_ping') early.push(request.url());
  };
  page.on('request', listener);
  await page.waitForTimeout(500);
  page.off('request', listener);
  check(early.length === 0, 'a ping before the interval: ' + early.join(', '));

  const pinged = page.waitForResponse((r) => pathOf(r.url()) === '/_ping', { timeout: 30000 });
  await page.clock.runFor(61000);
  const response = await pinged.catch((e) => null);
  if (!check(response !== null, 'the page sent no /_ping within 61 s of its clock')) return;
  console.log('ping from the page: ' + response.request().method() + ' ' + response.url() + ' ' +
              response.status());
  check(response.request().method() === 'GET', 'ping method ' + response.request().method());
  check(response.status() === 200, 'ping status ' + response.status());
}

// A listing page: both icons load with their natural sizes; one screenshot is kept.
async function checkListing(page) {
  const response = await page.goto(origin + '/docs/', { waitUntil: 'load', timeout: 30000 });
  check(response.status() === 200, 'listing status ' + response.status());
  const images = await page.evaluate(() => Array.from(document.images).map((image) => ({
    src: new URL(image.src).pathname,
    complete: image.complete,
    width: image.naturalWidth,
    height: image.naturalHeight,
  })));
  console.log('listing images: ' + JSON.stringify(images));
  const sizes = { '/.hidden/folder.png': [20, 17], '/.hidden/logo.png': [16, 12] };
  for (const [src, [width, height]] of Object.entries(sizes)) {
    const found = images.filter((image) => image.src === src);
    check(found.length > 0, 'no image ' + src + ' on the listing: ' + JSON.stringify(images));
    for (const image of found) {
      check(image.complete && image.width === width && image.height === height,
            src + ' shown at ' + image.width + 'x' + image.height);
    }
  }
  const links = await page.evaluate(() => Array.from(document.links).map((a) => a.href));
  check(links.includes(origin + '/docs/setup.html') && links.includes(origin + '/'),
        'listing links ' + links.join(', '));
  await saveScreenshot(page);
}

// The screenshot is kept for people to look at. Headless chromium on a loaded machine now and
// then fails to capture a frame ("Unable to capture screenshot"): such a capture is tried again.
async function saveScreenshot(page) {
  const attempts = 5;
  for (let attempt = 1; ; ++attempt) {
    try {
      await page.screenshot({ path: screenshotPath, fullPage: true, timeout: 20000 });
      return;
    } catch (error) {
      if (attempt === attempts) throw error;
      console.log('screenshot attempt ' + attempt + ' failed: ' + String(error).split('\n')[0]);
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
}

async function main() {
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    await page.clock.install();
    await checkStartPage(page);
    await checkKeepAlive(page);
    await checkListing(page);
  } finally {
    await browser.close();
  }
}

main().then(
  () => process.exit(failures.length ? 1 : 0),
  (error) => {
    console.log('FAIL: ' + (error && error.stack ? error.stack : error));
    process.exit(1);
  });
