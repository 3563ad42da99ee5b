// Docker discovery in the console: the card in the connector panel switches it on against
// a small Engine API served on a unix socket by this test, and the container's mapping is
// marked "docker" in the mapping list.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { expectToast, formError, launchBrowser, nav, setup, until } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const CONTAINER = {
  Id: "4f2a9c0d1e7b", Names: ["/web"], Image: "example/web", State: "running",
  Labels: { "quorvane.hostname": "web.example.com" },
  Ports: [{ PrivatePort: 80, PublicPort: 8080, IP: "0.0.0.0", Type: "tcp" }],
  NetworkSettings: { Networks: { bridge: { IPAddress: "172.17.0.2" } } },
};

// The two calls the panel makes: the running containers, and an event stream kept open.
async function fakeEngine(t, path) {
  const streams = [];
  const server = createServer((req, res) => {
    if (req.url.startsWith("/events")) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.flushHeaders();
      streams.push(res);
      return;
    }
    if (req.url.startsWith("/containers/json")) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify([CONTAINER]));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(path, resolve));
  t.after(() => new Promise((resolve) => {
    streams.forEach((s) => s.destroy());
    server.close(resolve);
  }));
}

test("the docker card switches discovery on and the container's mapping is marked", async (t) => {
  const { panel, page, map } = await setup(t, browser, { domain: true });
  const socket = join(panel.dir, "docker.sock");
  await fakeEngine(t, socket);

  await nav(page, "tunnel");
  const card = page.locator(".docker-card");
  await card.getByRole("heading", { name: "Docker 自动发现" }).waitFor();
  const toggle = page.getByRole("switch", { name: "启用 Docker 自动发现" });
  assert.equal(await toggle.isChecked(), false, "off by default");
  assert.equal(await page.inputValue("#docker-socket"), "/var/run/docker.sock");
  await page.locator("#docker-status").getByText("未开启").waitFor();

  // A relative path is refused in the form; the stored path stays.
  await page.fill("#docker-socket", "docker.sock");
  await page.click('#docker-form button[type="submit"]');
  await formError(page, "#docker-form", "Docker 套接字路径须为绝对路径，且不超过 107 个字节");

  await page.fill("#docker-socket", socket);
  await page.selectOption("#docker-on-stop", "disable");
  await page.click('#docker-form button[type="submit"]');
  await expectToast(page, "Docker 设置已保存");
  await page.getByRole("switch", { name: "启用 Docker 自动发现" }).check();
  await expectToast(page, "Docker 设置已保存");
  await until(async () => {
    await page.click("#btn-docker-refresh");
    return (await page.locator("#docker-status").textContent()).includes("已连接");
  }, "the discovery to connect");
  assert.equal(await page.getByRole("switch", { name: "启用 Docker 自动发现" }).isChecked(), true);
  assert.equal(await page.inputValue("#docker-on-stop"), "disable");

  await nav(page, "mappings");
  const row = page.locator(".mapping-row", { hasText: "web.example.com" });
  await row.waitFor();
  const mark = row.locator(".docker-mark");
  assert.equal(await mark.textContent(), "docker");
  assert.equal(await mark.getAttribute("title"), "由 Docker 容器标签自动发布");
  // A hand-made mapping carries no mark.
  await map("shop.example.com", "http://127.0.0.1:9000");
  await nav(page, "overview");
  await nav(page, "mappings");
  const shop = page.locator(".mapping-row", { hasText: "shop.example.com" });
  await shop.waitFor();
  assert.equal(await shop.locator(".docker-mark").count(), 0);
});
