// Opens an approval address in headless Chromium and clicks Approve, as a
// user would. Usage: node approve.mjs <chromium> <address>
// Exits 0 once the page reports the approval; prints the reason otherwise.
import { chromium } from "playwright-core";
import process from "node:process";

const [executablePath, address] = process.argv.slice(2);
if (!executablePath || !address) {
  console.error("usage: node approve.mjs <chromium> <address>");
  process.exit(2);
}

const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
// Chromium's sandbox refuses to start as root.
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");

const browser = await chromium.launch({ executablePath, args, headless: true, timeout: 30000 });
try {
  const page = await browser.newPage();
  await page.goto(address, { timeout: 30000 });
  const code = new URL(address).hash.split("/")[1];
  const shown = (await page.locator("#code").textContent({ timeout: 10000 }))?.trim();
  if (shown !== code) throw new Error(`the page shows the code ${shown}, the address carries ${code}`);
  const where = "the code at the end of the address in your terminal";
  const said = await page.locator("#request").textContent({ timeout: 10000 });
  if (!said?.includes(where)) throw new Error(`the page does not say where the code is: ${said}`);
  await page.getByRole("button", { name: "Approve" }).click({ timeout: 10000 });
  const message = page.locator("#message");
  await message.filter({ hasText: /^Approved/ }).waitFor({ timeout: 10000 });
  console.log(await message.textContent());
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
} finally {
  await browser.close();
}
