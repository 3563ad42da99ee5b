"use strict";
// Quorvane console: one page, every panel present from the start; this script shows
// and hides them and talks to the panel only through the JSON API under /api/.
// Every text that comes from the API reaches the page through escapeHtml or textContent.

// ---------------------------------------------------------------- core

const state = {
  user: null,
  version: "",
  domains: [],
  mappings: [],
  tunnels: [],
  tunnelsMeta: { multi: false, local_tunnel_id: "" },
  mappingTunnelId: null,
  editingMappingId: null,
};

function $(selector, root) {
  return (root || document).querySelector(selector);
}

function $all(selector, root) {
  return Array.from((root || document).querySelectorAll(selector));
}

function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

async function api(path, options) {
  const opts = options || {};
  const init = Object.assign({}, opts, { credentials: "same-origin" });
  init.headers = Object.assign({ "Content-Type": "application/json" }, opts.headers || {});
  if (opts.body !== null && typeof opts.body === "object") init.body = JSON.stringify(opts.body);
  const res = await fetch(path, init);
  let data = {};
  try {
    data = await res.json();
  } catch (_) {
    data = {};
  }
  if (data === null || data === undefined) data = {};
  if (!res.ok) {
    const err = new Error((data && data.error) || res.statusText || "请求失败");
    err.status = res.status;
    err.data = data;
    throw err;
  }
  return data;
}

let toastTimer = null;

function toast(message, isError) {
  const el = $("#toast");
  el.textContent = message;
  el.classList.toggle("err", !!isError);
  el.classList.remove("hidden");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add("hidden"), 3200);
}

// Locks the button while the action runs; a second click on a busy button does nothing.
async function withBusy(button, busyText, action) {
  if (!button) return action();
  if (button.dataset.busy === "1") return undefined;
  const html = button.innerHTML;
  const disabled = button.disabled;
  button.dataset.busy = "1";
  button.disabled = true;
  button.classList.add("busy");
  button.setAttribute("aria-busy", "true");
  button.innerHTML = '<span class="btn-spinner" aria-hidden="true"></span>' + escapeHtml(busyText);
  try {
    return await action();
  } finally {
    button.innerHTML = html;
    button.disabled = disabled;
    delete button.dataset.busy;
    button.classList.remove("busy");
    button.removeAttribute("aria-busy");
  }
}

function formSubmitBtn(form, event) {
  return (event && event.submitter) || $('button[type="submit"]', form);
}

function fmtTime(value) {
  if (!value) return "—";
  const d = new Date(value);
  if (isNaN(d.getTime())) return String(value);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

function setAppVersion(version) {
  const v = String(version || "").trim();
  if (v) state.version = v;
  const text = state.version ? "版本 v" + state.version : "版本 —";
  $("#app-version").textContent = text;
  $("#login-version").textContent = text;
}

function tag(text, on) {
  const cls = on === undefined ? "tag" : on ? "tag on" : "tag off";
  return `<span class="${cls}">${escapeHtml(text)}</span>`;
}

// A label from a fixed table; texts from the API never reach inherited properties.
function lookup(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : "";
}

function softCard(text) {
  return `<div class="card soft muted">${escapeHtml(text)}</div>`;
}

// Runs a list action and toasts its failure; the button shows the busy text meanwhile.
function busyAction(button, busyText, action) {
  return withBusy(button, busyText, action).catch((e) => toast(e.message, true));
}

// ---------------------------------------------------------------- views and navigation

const loaders = {
  overview: () => loadOverview(),
  credential: () => loadCredential(),
  domains: () => loadDomains(),
  mappings: () => loadMappings().then(startHealthPolling),
  remote: () => loadRemote(),
  cache: () => loadCache(),
  tunnel: () => loadTunnel(),
  tunnels: () => loadTunnelsManage(),
  account: () => loadAccount(),
};

function showLogin() {
  $("#view-login").classList.remove("hidden");
  $("#view-app").classList.add("hidden");
}

function showApp() {
  $("#view-login").classList.add("hidden");
  $("#view-app").classList.remove("hidden");
  setPasswordBanner(state.user && state.user.must_change_password);
  refreshTunnelsState().catch(() => {});
}

function setPasswordBanner(show) {
  $("#banner-password").classList.toggle("hidden", !show);
}

function activePanel() {
  const el = $(".panel.active");
  return el ? el.dataset.panel : "";
}

function navTo(name) {
  $all(".nav-item").forEach((b) => {
    const on = b.dataset.nav === name;
    b.classList.toggle("active", on);
    if (on) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  });
  $all(".panel").forEach((p) => p.classList.toggle("active", p.dataset.panel === name));
  const loader = loaders[name];
  if (loader) {
    Promise.resolve()
      .then(loader)
      .catch((e) => toast(e.message, true));
  }
}

async function refreshTunnelsState() {
  try {
    const data = await api("/api/tunnels");
    state.tunnels = Array.isArray(data.tunnels) ? data.tunnels : [];
    state.tunnelsMeta = { multi: !!data.multi, local_tunnel_id: data.local_tunnel_id || "" };
  } catch (_) {
    // keep what the last answer said
  }
  updateTunnelsNav();
  return state.tunnels;
}

function applyTunnelsList(view) {
  state.tunnels = Array.isArray(view.tunnels) ? view.tunnels : [];
  state.tunnelsMeta = { multi: !!view.multi, local_tunnel_id: view.local_tunnel_id || "" };
  updateTunnelsNav();
}

function updateTunnelsNav() {
  const multi = !!state.tunnelsMeta.multi;
  $("#nav-tunnels").classList.toggle("hidden", !multi);
  if (!multi && activePanel() === "tunnels") navTo("tunnel");
}

// ---------------------------------------------------------------- login, logout, account

async function boot() {
  try {
    const health = await api("/api/health");
    setAppVersion(health.version);
  } catch (_) {
    // the version line keeps its dash
  }
  try {
    state.user = await api("/api/me");
    setAppVersion(state.user.version);
    showApp();
    navTo("overview");
  } catch (_) {
    showLogin();
  }
}

// With the second factor on, the first answer asks for a code; the form then shows the
// code field and sends the same record again with "totp".
function setLoginTotp(shown) {
  const field = $("#login-totp-field");
  field.classList.toggle("hidden", !shown);
  $("#login-totp").required = shown;
  if (!shown) $("#login-totp").value = "";
}

$("#login-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  $("#login-error").textContent = "";
  withBusy(formSubmitBtn(form, event), "登录中…", async () => {
    const body = { username: form.elements.username.value, password: form.elements.password.value };
    const code = form.elements.totp.value.trim();
    if (code) body.totp = code;
    try {
      const data = await api("/api/login", { method: "POST", body });
      state.user = data.user || null;
      setAppVersion(data.version || (data.user && data.user.version));
      form.elements.password.value = "";
      setLoginTotp(false);
      toast("登录成功");
      showApp();
      navTo("overview");
    } catch (e) {
      if (e.data && e.data.totp_required) {
        setLoginTotp(true);
        $("#login-totp").focus();
      } else if (code) {
        form.elements.totp.value = "";
      }
      $("#login-error").textContent = e.message;
    }
  });
});

$("#btn-logout").addEventListener("click", async () => {
  try {
    await api("/api/logout", { method: "POST", body: {} });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  state.user = null;
  showLogin();
});

$(".nav").addEventListener("click", (event) => {
  const button = event.target.closest(".nav-item");
  if (button) navTo(button.dataset.nav);
});

function loadAccount() {
  const form = $("#account-form");
  form.elements.username.value = (state.user && state.user.username) || "admin";
  form.elements.current_password.value = "";
  form.elements.new_password.value = "";
  $("#account-msg").textContent = "";
  $("#backup-form").reset();
  $("#totp-disable-form").reset();
  loadTotp();
}

$("#account-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  withBusy(formSubmitBtn(form, event), "保存中…", async () => {
    try {
      const data = await api("/api/account", {
        method: "PUT",
        body: {
          username: form.elements.username.value,
          current_password: form.elements.current_password.value,
          new_password: form.elements.new_password.value,
        },
      });
      state.user = Object.assign({}, state.user, {
        username: data.username,
        must_change_password: !!data.must_change_password,
      });
      setPasswordBanner(!!data.must_change_password);
      form.elements.current_password.value = "";
      form.elements.new_password.value = "";
      $("#account-msg").textContent = "已保存";
      toast("账户已更新");
    } catch (e) {
      toast(e.message, true);
    }
  });
});

// ---------------------------------------------------------------- account: second factor

function showTotp(status) {
  const on = !!status.enabled;
  const tagEl = $("#totp-state");
  tagEl.textContent = on ? "已启用" : "未启用";
  tagEl.className = on ? "tag on" : "tag off";
  $("#totp-summary").textContent = on
    ? `登录时需要动态验证码。剩余恢复码：${Number(status.recovery_codes_left) || 0} 个。`
    : "登录时除密码外，还需输入手机验证器（如 Google Authenticator、Microsoft Authenticator）生成的 6 位动态验证码。";
  $("#totp-start").classList.toggle("hidden", on);
  $("#btn-totp-enroll").textContent = status.pending ? "重新生成密钥" : "启用两步验证";
  $("#totp-disable-form").classList.toggle("hidden", !on);
  if (on) $("#totp-confirm-form").classList.add("hidden");
}

async function loadTotp() {
  try {
    showTotp(await api("/api/account/totp"));
  } catch (e) {
    $("#totp-summary").textContent = e.message;
  }
}

$("#btn-totp-enroll").addEventListener("click", async (event) => {
  const button = event.currentTarget;
  const enrolled = await withBusy(button, "生成中…", async () => {
    try {
      const data = await api("/api/account/totp/enroll", { method: "POST", body: {} });
      // The image is the panel's own SVG, shown as an image so that nothing in it can run.
      $("#totp-qr").src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(data.qr_svg);
      $("#totp-secret").textContent = data.secret;
      $("#totp-confirm-code").value = "";
      $("#totp-confirm-form").classList.remove("hidden");
      $("#totp-confirm-code").focus();
      return true;
    } catch (e) {
      toast(e.message, true);
      return false;
    }
  });
  // withBusy puts the old label back when it ends, so the new one is set afterwards.
  if (enrolled) button.textContent = "重新生成密钥";
});

$("#totp-confirm-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  withBusy(formSubmitBtn(form, event), "确认中…", async () => {
    try {
      const data = await api("/api/account/totp/confirm", {
        method: "POST",
        body: { code: form.elements.code.value.trim() },
      });
      form.classList.add("hidden");
      $("#totp-secret").textContent = "";
      $("#totp-qr").removeAttribute("src");
      const list = $("#totp-recovery-list");
      list.replaceChildren();
      for (const code of data.recovery_codes || []) {
        const item = document.createElement("li");
        item.textContent = code;
        list.appendChild(item);
      }
      $("#totp-recovery").classList.remove("hidden");
      toast("两步验证已启用");
      await loadTotp();
    } catch (e) {
      toast(e.message, true);
    }
  });
});

$("#btn-totp-recovery-done").addEventListener("click", () => {
  $("#totp-recovery-list").replaceChildren();
  $("#totp-recovery").classList.add("hidden");
});

$("#totp-disable-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  withBusy(formSubmitBtn(form, event), "关闭中…", async () => {
    try {
      await api("/api/account/totp/disable", {
        method: "POST",
        body: { password: form.elements.password.value, code: form.elements.code.value.trim() },
      });
      form.reset();
      toast("两步验证已关闭");
      await loadTotp();
    } catch (e) {
      toast(e.message, true);
    }
  });
});

// ---------------------------------------------------------------- account: backup

function backupFileName(disposition) {
  const match = /filename="([^"]+)"/.exec(disposition || "");
  return match ? match[1] : "quorvane-backup.db";
}

$("#backup-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  withBusy(formSubmitBtn(form, event), "备份中…", async () => {
    try {
      const res = await fetch("/api/backup", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ password: form.elements.password.value }),
      });
      if (!res.ok) {
        let data = {};
        try {
          data = (await res.json()) || {};
        } catch (_) {
          data = {};
        }
        throw new Error(data.error || res.statusText || "备份失败");
      }
      const blob = await res.blob();
      const url = URL.createObjectURL(blob);
      const link = document.createElement("a");
      link.href = url;
      link.download = backupFileName(res.headers.get("Content-Disposition"));
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      form.reset();
      toast("备份已下载");
    } catch (e) {
      toast(e.message, true);
    }
  });
});

// ---------------------------------------------------------------- overview

async function loadOverview() {
  const data = await api("/api/overview");
  if (state.user) state.user.must_change_password = !!data.must_change_password;
  setPasswordBanner(!!data.must_change_password);
  const stat = (caption, value, note) =>
    `<div class="stat"><span class="stat-caption">${escapeHtml(caption)}</span>` +
    `<strong class="stat-value">${escapeHtml(value)}</strong>` +
    (note ? `<span class="stat-note">${escapeHtml(note)}</span>` : "") + "</div>";
  $("#overview-stats").innerHTML =
    stat("凭证", data.credential_configured ? "已配置" : "未配置") +
    stat("已绑定域名", data.domain_count ?? 0) +
    stat("映射数量", data.mapping_count ?? 0);
  const domains = Number(data.domain_count) || 0;
  const remote = data.remote_panel || {};
  const steps = [
    data.credential_configured
      ? "1. 凭证与隧道将自动就绪"
      : "1. 先到「凭证管理」填入云端 API Token，保存后会自动同步账户下的域名与隧道",
    domains === 0
      ? "2. 在「域名管理」点击「从云端同步」或手动绑定域名"
      : "2. 域名已同步/绑定 " + domains + " 个",
    "3. 在「映射管理」同步或添加 hostname → 本地服务",
    remote.enabled
      ? "4. 远程面板已开启：https://" + (remote.hostname || "")
      : "4. 可选：开启「远程面板」以便外网访问本控制台",
  ];
  $("#overview-steps").innerHTML =
    "<strong>建议流程</strong><ol class=\"steps\">" +
    steps.map((s, i) => `<li class="${stepDone(i, data) ? "done" : ""}">${escapeHtml(s)}</li>`).join("") +
    "</ol>" +
    `<p class="muted">监听地址：<code>${escapeHtml(data.listen)}</code></p>`;
  loadDrift().catch((e) => toast(e.message, true));
}

function stepDone(index, data) {
  if (index === 0) return !!data.credential_configured;
  if (index === 1) return Number(data.domain_count) > 0;
  if (index === 2) return Number(data.mapping_count) > 0;
  return !!(data.remote_panel && data.remote_panel.enabled);
}

// ---------------------------------------------------------------- credential

async function loadCredential() {
  const data = await api("/api/credential");
  const field = $("#cred-token");
  field.value = "";
  if (data.configured) {
    field.placeholder = "已配置：" + (data.api_token || "") + "（重新输入可覆盖）";
    field.required = false;
    $("#cred-status").textContent =
      "已配置" + (data.verified_at ? " · 校验于 " + fmtTime(data.verified_at) : "");
    $("#cred-source").textContent = "当前 Token 已配置";
  } else {
    field.placeholder = "粘贴 API Token";
    field.required = true;
    $("#cred-status").textContent = "尚未配置";
    $("#cred-source").textContent = "";
  }
}

$("#cred-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const token = $("#cred-token").value.trim();
  if (!token) {
    toast("请填写要覆盖的 API Token", true);
    return;
  }
  withBusy(formSubmitBtn(form, event), "保存中…", async () => {
    try {
      await api("/api/credential", { method: "PUT", body: { api_token: token } });
      toast("凭证已保存，正在同步云端…");
      $("#cred-token").value = "";
      await loadCredential();
      await syncFromCloud();
    } catch (e) {
      toast(e.message, true);
    }
  });
});

async function syncFromCloud() {
  let data;
  try {
    data = await api("/api/sync", { method: "POST", body: {} });
  } catch (e) {
    toast(e.message, true);
    throw e;
  }
  toast("同步完成：域名 " + (data.domains_imported ?? 0) + "，映射 " + (data.mappings_imported ?? 0) +
    "，隧道 " + (data.tunnels_saved ?? 0));
  await refreshTunnelsState();
  return data;
}

// ---------------------------------------------------------------- domains

const domainStatusLabels = {
  active: "已生效",
  pending: "待生效",
  initializing: "初始化中",
  moved: "已迁移",
  deleted: "已删除",
  deactivated: "已停用",
};

function domainStatusLabel(status) {
  const s = String(status || "");
  if (!s) return "未知";
  return lookup(domainStatusLabels, s.toLowerCase()) || s;
}

function nsList(servers) {
  return `<ul class="ns-list">${servers.map((n) => `<li><code>${escapeHtml(n)}</code></li>`).join("")}</ul>`;
}

async function loadDomains() {
  const data = await api("/api/domains");
  state.domains = Array.isArray(data) ? data : [];
  fillDomainSelects();
  const list = $("#domain-list");
  if (state.domains.length === 0) {
    list.innerHTML = softCard("还没有绑定域名");
    return;
  }
  list.innerHTML = state.domains.map((d) => {
    const servers = Array.isArray(d.name_servers_list) ? d.name_servers_list : [];
    return `<article class="item" data-id="${escapeHtml(d.id)}">
      <div class="item-head">
        <div class="item-title"><h3 class="mono">${escapeHtml(d.name)}</h3>
          <p class="meta mono">zone: ${escapeHtml(d.zone_id)}</p></div>
        <div class="tags">${tag(domainStatusLabel(d.status), d.status === "active")}</div>
      </div>
      ${servers.length ? `<p class="muted">请到域名注册商，将 NS（域名服务器）改为：</p>${nsList(servers)}` : ""}
      <div class="actions">
        <button type="button" class="btn sm" data-act="dns">查看 DNS</button>
        <button type="button" class="btn sm" data-act="refresh">刷新状态</button>
        <button type="button" class="btn sm danger" data-act="unbind">解除绑定</button>
      </div>
    </article>`;
  }).join("");
}

$("#domain-list").addEventListener("click", (event) => {
  const button = event.target.closest("button[data-act]");
  if (!button) return;
  const id = button.closest(".item").dataset.id;
  const act = button.dataset.act;
  if (act === "dns") {
    showDomainDetail(id).catch((e) => toast(e.message, true));
  } else if (act === "refresh") {
    busyAction(button, "刷新中…", async () => {
      const data = await api(`/api/domains/${encodeURIComponent(id)}/refresh`, { method: "POST", body: {} });
      toast("状态：" + domainStatusLabel(data.status));
      await loadDomains();
      await showDomainDetail(id);
    });
  } else if (act === "unbind") {
    if (!confirm("仅从面板解除绑定，不会删除云端站点。继续？")) return;
    busyAction(button, "处理中…", async () => {
      await api(`/api/domains/${encodeURIComponent(id)}`, { method: "DELETE" });
      toast("已解除");
      hideDomainDetail();
      await loadDomains();
    });
  }
});

function hideDomainDetail() {
  const box = $("#domain-detail");
  box.classList.add("hidden");
  box.innerHTML = "";
}

async function showDomainDetail(id) {
  const data = await api(`/api/domains/${encodeURIComponent(id)}`);
  const d = data.domain || {};
  const servers = Array.isArray(d.name_servers_list) ? d.name_servers_list : [];
  const records = Array.isArray(data.dns_records) ? data.dns_records : [];
  const rows = records.length
    ? records.map((r) => `<tr><td>${escapeHtml(r.type)}</td><td class="mono">${escapeHtml(r.name)}</td>` +
        `<td class="mono">${escapeHtml(r.content)}</td><td>${r.proxied ? "是" : "否"}</td>` +
        `<td>${Number(r.ttl) === 1 ? "自动" : escapeHtml(r.ttl)}</td></tr>`).join("")
    : '<tr><td colspan="5" class="muted center">暂无记录</td></tr>';
  const box = $("#domain-detail");
  box.innerHTML = `<div class="detail-head"><h3><span class="mono">${escapeHtml(d.name)}</span> · DNS</h3>
      <button type="button" class="btn ghost sm" data-act="close">关闭显示</button></div>
    ${data.hint ? `<p class="hint">${escapeHtml(data.hint)}</p>` : ""}
    <p>状态：${tag(domainStatusLabel(d.status), d.status === "active")}</p>
    <p class="muted">NS（域名服务器）：</p>${servers.length ? nsList(servers) : '<p class="muted">—</p>'}
    <div class="table-wrap"><table>
      <thead><tr><th>类型</th><th>名称</th><th>内容</th><th>代理</th><th>TTL</th></tr></thead>
      <tbody>${rows}</tbody></table></div>`;
  box.classList.remove("hidden");
}

$("#domain-detail").addEventListener("click", (event) => {
  if (event.target.closest('button[data-act="close"]')) hideDomainDetail();
});

$("#domain-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  busyAction(formSubmitBtn(form, event), "正在添加…", async () => {
    const data = await api("/api/domains", { method: "POST", body: { name: form.elements.name.value } });
    toast(data.hint || "绑定成功");
    form.reset();
    await loadDomains();
    if (data.domain && data.domain.id) await showDomainDetail(data.domain.id);
  });
});

$("#btn-sync-domains").addEventListener("click", (event) => {
  withBusy(event.currentTarget, "同步中…", async () => {
    await syncFromCloud();
    await loadDomains();
  }).catch(() => {});
});

// ---------------------------------------------------------------- shared domain, hostname and tunnel helpers

function fillDomainSelects(selectedId) {
  const has = state.domains.length > 0;
  const options = has
    ? state.domains.map((d) =>
        `<option value="${escapeHtml(d.id)}" data-name="${escapeHtml(d.name)}">${escapeHtml(d.name)}</option>`).join("")
    : '<option value="">请先在「域名管理」添加域名</option>';
  ["#mapping-domain", "#remote-domain"].forEach((sel) => {
    const select = $(sel);
    if (!select) return;
    const keep = selectedId !== undefined && selectedId !== null && selectedId !== ""
      ? String(selectedId) : select.value;
    select.innerHTML = (has ? '<option value="">选择域名</option>' : "") + options;
    if ($all("option", select).some((o) => o.value === keep)) select.value = keep;
  });
  updateHostPreviews();
}

function selectedDomainName(select) {
  const option = select && select.selectedOptions && select.selectedOptions[0];
  return (option && option.dataset.name) || "";
}

function buildHostname(subdomain, domainName) {
  let sub = String(subdomain || "").trim().toLowerCase();
  if (sub.endsWith(".")) sub = sub.slice(0, -1);
  const domain = String(domainName || "").trim().toLowerCase();
  if (!domain) return "";
  if (!sub || sub === "@") return domain;
  return sub + "." + domain;
}

function splitHostname(hostname) {
  const host = String(hostname || "").toLowerCase();
  const none = { subdomain: "", domainId: "" };
  if (!host || state.domains.length === 0) return none;
  let best = null;
  for (const d of state.domains) {
    const name = String(d.name || "");
    if (!name) continue;
    if (host === name || host.endsWith("." + name)) {
      if (!best || name.length > best.name.length) best = d;
    }
  }
  if (!best) return none;
  if (host === best.name) return { subdomain: "", domainId: String(best.id) };
  return { subdomain: host.slice(0, host.length - best.name.length - 1), domainId: String(best.id) };
}

function updateHostPreviews() {
  const mf = $("#mapping-form");
  const mh = buildHostname(mf.elements.subdomain.value, selectedDomainName($("#mapping-domain")));
  $("#mapping-host-preview").textContent = mh || "—";
  const rf = $("#remote-form");
  const rh = buildHostname(rf.elements.subdomain.value, selectedDomainName($("#remote-domain")));
  $("#remote-host-preview").textContent = rh ? "https://" + rh : "—";
}

async function ensureDomainsLoaded() {
  if (state.domains.length === 0) {
    const data = await api("/api/domains");
    state.domains = Array.isArray(data) ? data : [];
  }
  fillDomainSelects();
}

function tunnelDisplayName(tunnel) {
  if (!tunnel) return "隧道";
  return (tunnel.name || tunnel.id) + (tunnel.is_local ? "（本机）" : "");
}

function currentMappingTunnelId() {
  if (state.mappingTunnelId) return state.mappingTunnelId;
  if (!state.tunnelsMeta.multi && state.tunnelsMeta.local_tunnel_id) return state.tunnelsMeta.local_tunnel_id;
  if (state.tunnels.length === 1) return state.tunnels[0].id;
  return state.tunnelsMeta.local_tunnel_id || "";
}

async function renameTunnelById(id, currentName) {
  const answer = prompt("请输入新的隧道名称", currentName || "");
  if (answer === null) return false;
  const name = answer.trim();
  if (!name) {
    toast("名称不能为空", true);
    return false;
  }
  if (name === currentName) return false;
  try {
    const data = await api(`/api/tunnels/${encodeURIComponent(id)}`, { method: "PATCH", body: { name } });
    toast("隧道名称已更新");
    if (data.view) applyTunnelsList(data.view);
    else await refreshTunnelsState();
    return true;
  } catch (e) {
    toast(e.message, true);
    return false;
  }
}

function findTunnel(id) {
  return state.tunnels.find((t) => t.id === id) || null;
}

// ---------------------------------------------------------------- mappings

async function loadMappings() {
  await ensureDomainsLoaded();
  await refreshTunnelsState();
  const multi = !!state.tunnelsMeta.multi;
  if (!multi || !findTunnel(state.mappingTunnelId)) state.mappingTunnelId = null;
  renderTunnelPicker();
  const drilled = multi && state.mappingTunnelId;
  const bar = $("#mapping-context-bar");
  if (drilled) {
    const t = findTunnel(state.mappingTunnelId);
    $("#mapping-context-label").innerHTML =
      "当前隧道：<strong>" + escapeHtml(t ? tunnelDisplayName(t) : state.mappingTunnelId) + "</strong>";
    bar.classList.remove("hidden");
    $("#mapping-tunnel-id").value = state.mappingTunnelId;
  } else {
    bar.classList.add("hidden");
    $("#mapping-tunnel-id").value = currentMappingTunnelId();
  }
  if (multi && !drilled) return;
  const data = await api("/api/mappings");
  state.mappings = Array.isArray(data) ? data : [];
  const shown = multi ? state.mappings.filter((m) => m.tunnel_id === currentMappingTunnelId()) : state.mappings;
  renderMappingList(shown);
}

function renderTunnelPicker() {
  const multi = !!state.tunnelsMeta.multi;
  const picker = $("#mapping-tunnel-picker");
  const workspace = $("#mapping-workspace");
  let desc = "将子域名指向本地服务，可开关启用与云端代理";
  if (multi && !state.mappingTunnelId) desc = "检测到多条隧道，请选择一条后再管理映射";
  else if (multi) desc = "正在管理所选隧道的映射；添加将写入当前隧道";
  $("#mappings-desc").textContent = desc;
  const pickerMode = multi && !state.mappingTunnelId;
  picker.classList.toggle("hidden", !pickerMode);
  workspace.classList.toggle("hidden", pickerMode);
  if (!pickerMode) return;
  picker.innerHTML = state.tunnels.map((t) => `<article class="item" data-id="${escapeHtml(t.id)}">
      <div class="item-head">
        <div class="item-title"><h3>${escapeHtml(tunnelDisplayName(t))}</h3>
          <p class="meta"><code>${escapeHtml(t.id)}</code></p></div>
        <div class="tags">${tag(t.is_local ? "本机" : "其他", !!t.is_local)}${tag(t.online ? "在线" : "离线", !!t.online)}
          ${tag((Number(t.mapping_count) || 0) + " 条映射")}</div>
      </div>
      <div class="actions">
        <button type="button" class="btn sm primary" data-act="manage">管理映射</button>
        <button type="button" class="btn sm" data-act="rename">改名</button>
      </div>
    </article>`).join("");
}

$("#mapping-tunnel-picker").addEventListener("click", async (event) => {
  const button = event.target.closest("button[data-act]");
  if (!button) return;
  const id = button.closest(".item").dataset.id;
  if (button.dataset.act === "manage") {
    state.mappingTunnelId = id;
    resetMappingForm();
    reloadMappings();
  } else if (button.dataset.act === "rename") {
    const t = findTunnel(id);
    if (await renameTunnelById(id, t ? t.name : "")) reloadMappings();
  }
});

$("#btn-mapping-back").addEventListener("click", () => {
  state.mappingTunnelId = null;
  resetMappingForm();
  reloadMappings();
});

function reloadMappings() {
  return loadMappings().catch((e) => toast(e.message, true));
}

function renderMappingList(list) {
  const el = $("#mapping-list");
  if (state.domains.length === 0) {
    el.innerHTML = softCard("请先在「域名管理」绑定或同步域名，再添加映射。");
    return;
  }
  if (list.length === 0) {
    el.innerHTML = softCard("还没有映射");
    return;
  }
  el.innerHTML = list.map((m) => {
    const remote = m.kind === "panel_remote";
    return `<article class="item" data-id="${escapeHtml(m.id)}">
      <div class="item-head">
        <div class="item-title"><h3 class="mono">${healthDot(m)}${escapeHtml(m.hostname)}</h3>
          <p class="meta mono">${escapeHtml(m.service)}</p>${m.enabled ? `<p class="health-detail"></p>` : ""}</div>
        <div class="tags">${tag(m.enabled ? "已启用" : "已关闭", !!m.enabled)}${tag(m.proxied ? "代理开" : "代理关", !!m.proxied)}${remote ? tag("远程面板") : ""}</div>
      </div>
      <div class="actions">
        <button type="button" class="btn sm" data-act="edit">编辑</button>
        <button type="button" class="btn sm" data-act="toggle">${m.enabled ? "禁用" : "启用"}</button>
        <button type="button" class="btn sm" data-act="proxy">${m.proxied ? "关闭代理" : "开启代理"}</button>
        <button type="button" class="btn sm" data-act="purge">清理缓存</button>
        <button type="button" class="btn sm" data-act="diagnose">诊断</button>
        <a class="btn sm ghost" href="https://${escapeHtml(m.hostname)}" target="_blank" rel="noopener noreferrer">打开</a>
        <button type="button" class="btn sm danger" data-act="delete">删除</button>
      </div>
    </article>`;
  }).join("");
  applyHealth();
}

function findMapping(id) {
  return state.mappings.find((m) => String(m.id) === String(id)) || null;
}

$("#mapping-list").addEventListener("click", (event) => {
  const button = event.target.closest("button[data-act]");
  if (!button) return;
  const id = button.closest(".item").dataset.id;
  const m = findMapping(id);
  if (!m) return;
  const path = `/api/mappings/${encodeURIComponent(id)}`;
  switch (button.dataset.act) {
    case "edit":
      startEditMapping(id);
      break;
    case "toggle":
      busyAction(button, "处理中…", async () => {
        await api(path, { method: "PUT", body: { enabled: !m.enabled } });
        toast("已更新");
        await loadMappings();
      });
      break;
    case "proxy":
      if (m.proxied && m.kind !== "panel_remote" && !confirm("关闭代理后，Tunnel 主机名可能无法访问。继续？")) return;
      busyAction(button, "处理中…", async () => {
        await api(path, { method: "PUT", body: { proxied: !m.proxied } });
        toast("已更新代理");
        await loadMappings();
      });
      break;
    case "diagnose":
      busyAction(button, "诊断中…", () => showDiagnosis(m));
      break;
    case "purge":
      busyAction(button, "清理中…", async () => {
        await api(path + "/purge", { method: "POST", body: {} });
        toast("已请求清理缓存");
      });
      break;
    case "delete":
      if (!confirm("删除该映射？将同步移除 Tunnel 路由与 DNS（若可）。")) return;
      busyAction(button, "删除中…", async () => {
        await api(path, { method: "DELETE" });
        toast("已删除");
        await loadMappings();
      });
      break;
  }
});

function startEditMapping(id) {
  const m = findMapping(id);
  if (!m) return;
  if (m.kind === "panel_remote") {
    toast("远程面板映射请到「远程面板」修改", true);
    return;
  }
  const form = $("#mapping-form");
  state.editingMappingId = m.id;
  $("#mapping-edit-id").value = m.id;
  const split = splitHostname(m.hostname);
  form.elements.subdomain.value = split.subdomain;
  if (split.domainId) $("#mapping-domain").value = split.domainId;
  form.elements.service.value = m.service || "";
  form.elements.enabled.checked = !!m.enabled;
  form.elements.proxied.checked = !!m.proxied;
  if (m.tunnel_id) {
    state.mappingTunnelId = m.tunnel_id;
    $("#mapping-tunnel-id").value = m.tunnel_id;
  }
  $("#mapping-submit-btn").textContent = "保存修改";
  $("#btn-mapping-cancel-edit").classList.remove("hidden");
  updateHostPreviews();
  form.scrollIntoView({ behavior: "smooth", block: "start" });
  form.elements.subdomain.focus({ preventScroll: true });
}

function resetMappingForm() {
  const form = $("#mapping-form");
  state.editingMappingId = null;
  $("#mapping-edit-id").value = "";
  form.elements.subdomain.value = "";
  form.elements.service.value = "";
  form.elements.enabled.checked = true;
  form.elements.proxied.checked = true;
  $("#mapping-submit-btn").textContent = "添加映射";
  $("#btn-mapping-cancel-edit").classList.add("hidden");
  updateHostPreviews();
}

$("#btn-mapping-cancel-edit").addEventListener("click", () => {
  resetMappingForm();
  const tid = currentMappingTunnelId();
  if (tid) $("#mapping-tunnel-id").value = tid;
});

$("#mapping-form").addEventListener("input", updateHostPreviews);
$("#mapping-form").addEventListener("change", updateHostPreviews);

$("#mapping-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const select = $("#mapping-domain");
  const domainId = Number(select.value) || 0;
  const domainName = selectedDomainName(select);
  if (!domainId || !domainName) {
    toast("请先选择已绑定域名；新域名请到「域名管理」添加", true);
    return;
  }
  const hostname = buildHostname(form.elements.subdomain.value, domainName);
  const editId = $("#mapping-edit-id").value || (state.editingMappingId !== null ? String(state.editingMappingId) : "");
  const tunnelId = ($("#mapping-tunnel-id").value || currentMappingTunnelId() || "").trim();
  if (!editId && state.mappings.some((m) => m.hostname === hostname)) {
    toast(`主机名 ${hostname} 已存在，请勿重复添加`, true);
    return;
  }
  if (editId && state.mappings.some((m) => m.hostname === hostname && String(m.id) !== editId)) {
    toast(`主机名 ${hostname} 已被其他映射占用`, true);
    return;
  }
  const body = {
    hostname,
    domain_id: domainId,
    service: form.elements.service.value,
    enabled: form.elements.enabled.checked,
    proxied: form.elements.proxied.checked,
  };
  busyAction(formSubmitBtn(form, event), editId ? "保存中…" : "正在添加…", async () => {
    if (editId) {
      await api(`/api/mappings/${encodeURIComponent(editId)}`, { method: "PUT", body });
      toast("映射已更新");
    } else {
      await api("/api/mappings", { method: "POST", body: Object.assign({ tunnel_id: tunnelId }, body) });
      toast("映射已创建并同步到云端");
    }
    const keepDomain = select.value;
    resetMappingForm();
    fillDomainSelects(keepDomain);
    if (tunnelId) $("#mapping-tunnel-id").value = tunnelId;
    await loadMappings();
  }).then(syncMappingSubmitLabel);
});

// The busy button gets its old label back when the action ends; the label must follow
// the editing state as it is then.
function syncMappingSubmitLabel() {
  $("#mapping-submit-btn").textContent = state.editingMappingId === null ? "添加映射" : "保存修改";
}

$("#btn-sync-mappings").addEventListener("click", (event) => {
  withBusy(event.currentTarget, "同步中…", async () => {
    await syncFromCloud();
    await loadMappings();
  }).catch(() => {});
});

// ---------------------------------------------------------------- service health, drift, diagnosis

const HEALTH_LABELS = { up: "服务在线", down: "服务无应答", unknown: "状态未知" };
const health = { byId: new Map(), timer: null, busy: false };

function healthDot(m) {
  if (!m.enabled) return `<span class="health-dot off" title="已关闭，不检查"></span>`;
  return `<span class="health-dot unknown" data-health="${escapeHtml(m.id)}" title="等待检查"></span>`;
}

// Paints the last known states onto the rows in place; the list itself is not rebuilt.
function applyHealth() {
  $all("#mapping-list .health-dot[data-health]").forEach((dot) => {
    const s = health.byId.get(dot.dataset.health);
    const stateName = s && lookup(HEALTH_LABELS, s.state) ? s.state : "unknown";
    dot.className = "health-dot " + stateName;
    let text = (s && s.detail) || "等待检查";
    if (s && s.latency_ms !== null && s.latency_ms !== undefined && stateName === "up") text += " · " + s.latency_ms + " ms";
    dot.title = lookup(HEALTH_LABELS, stateName) + "：" + text;
    const detail = $(".health-detail", dot.closest(".item"));
    if (detail) {
      detail.textContent = lookup(HEALTH_LABELS, stateName) + " · " + text;
      detail.className = "health-detail " + stateName;
    }
  });
}

async function pollHealth() {
  if (health.busy || activePanel() !== "mappings" || $("#view-app").classList.contains("hidden")) return;
  health.busy = true;
  try {
    const data = await api("/api/insight/services");
    const services = Array.isArray(data.services) ? data.services : [];
    health.byId = new Map(services.map((s) => [String(s.mapping_id), s]));
    applyHealth();
    // A mapping not checked yet is being checked now: look again shortly.
    if (services.some((s) => !s.checked_at)) setTimeout(pollHealth, 1000);
  } catch (_) {
    // the dots keep their last state; the next poll tries again
  } finally {
    health.busy = false;
  }
}

function startHealthPolling() {
  pollHealth();
  if (!health.timer) health.timer = setInterval(pollHealth, 5000);
}

const DRIFT_KIND_LABELS = {
  ingress_rule_missing: "缺少入口规则",
  ingress_rule_extra: "多余入口规则",
  ingress_service_differs: "入口服务不一致",
  ingress_catch_all_missing: "缺少兜底规则",
  cname_missing: "缺少 CNAME",
  cname_target_differs: "CNAME 指向不一致",
  cname_proxied_differs: "代理状态不一致",
  cname_orphan: "孤立 CNAME",
  cname_of_disabled_mapping: "已停用映射仍有 CNAME",
};
const drift = { items: [] };

async function loadDrift() {
  const list = $("#drift-list");
  const data = await api("/api/insight/drift");
  drift.items = Array.isArray(data.items) ? data.items : [];
  const unchecked = Array.isArray(data.unchecked) ? data.unchecked : [];
  const rows = drift.items.map((item) => {
    const orphan = item.kind === "cname_orphan";
    return `<div class="drift-item" data-id="${escapeHtml(item.id)}">
      <div class="drift-text">${tag(lookup(DRIFT_KIND_LABELS, item.kind) || item.kind, false)}
        <span>${escapeHtml(item.description)}</span></div>
      <button type="button" class="btn sm${orphan ? " danger" : ""}" data-act="repair">${orphan ? "删除记录" : "修复"}</button>
    </div>`;
  });
  const skipped = unchecked.map((u) =>
    `<p class="drift-unchecked">未能检查${escapeHtml(u.part)}：${escapeHtml(u.error)}</p>`);
  if (rows.length === 0 && skipped.length === 0) {
    list.innerHTML = `<p class="drift-clean">面板与云端一致</p>`;
  } else {
    list.innerHTML = rows.join("") + skipped.join("");
  }
  const repairable = drift.items.some((i) => i.kind !== "cname_orphan");
  $("#btn-drift-repair-all").classList.toggle("hidden", !repairable);
}

function reportRepair(data) {
  const failed = Array.isArray(data.failed) ? data.failed : [];
  const repaired = Array.isArray(data.repaired) ? data.repaired.length : 0;
  if (failed.length > 0) toast("已修复 " + repaired + " 项，失败 " + failed.length + " 项：" + failed[0].error, true);
  else toast("已修复 " + repaired + " 项");
}

$("#drift-list").addEventListener("click", (event) => {
  const button = event.target.closest("button[data-act=repair]");
  if (!button) return;
  const item = drift.items.find((i) => i.id === button.closest(".drift-item").dataset.id);
  if (!item) return;
  if (item.kind === "cname_orphan" && !confirm("删除 " + item.hostname + " 的 CNAME 记录？没有任何映射使用它。")) return;
  busyAction(button, "修复中…", async () => {
    reportRepair(await api("/api/insight/drift/repair", { method: "POST", body: { ids: [item.id] } }));
    await loadDrift();
  });
});

$("#btn-drift-repair-all").addEventListener("click", (event) => {
  const kinds = [...new Set(drift.items.map((i) => i.kind).filter((k) => k !== "cname_orphan"))];
  if (kinds.length === 0) return;
  busyAction(event.currentTarget, "修复中…", async () => {
    reportRepair(await api("/api/insight/drift/repair", { method: "POST", body: { kinds } }));
    await loadDrift();
  });
});

$("#btn-drift-check").addEventListener("click", (event) => {
  busyAction(event.currentTarget, "检查中…", loadDrift);
});

const CHECK_LABELS = {
  zone_active: "域名已激活",
  cname: "CNAME 记录",
  tunnel_connectors: "隧道连接器在线",
  ingress_rule: "入口规则",
  local_service: "本地服务",
  mapping_enabled: "映射已启用",
};

async function showDiagnosis(m) {
  const box = $("#mapping-diagnosis");
  const data = await api(`/api/mappings/${encodeURIComponent(m.id)}/diagnose`);
  const checks = Array.isArray(data.checks) ? data.checks : [];
  const first = checks.find((c) => c.ok === false);
  const rows = checks.map((c) => {
    const stateName = c.ok === true ? "pass" : c.ok === false ? "fail" : "skip";
    const mark = c.ok === true ? "✓" : c.ok === false ? "✗" : "–";
    const hint = c === first && c.hint ? `<p class="diag-hint">${escapeHtml(c.hint)}</p>` : "";
    return `<li class="diag-check ${stateName}" data-check="${escapeHtml(c.check)}">
      <span class="diag-mark" aria-hidden="true">${mark}</span>
      <div><strong>${escapeHtml(lookup(CHECK_LABELS, c.check) || c.check)}</strong>
        <p class="meta">${escapeHtml(c.detail)}</p>${hint}</div></li>`;
  });
  box.innerHTML = `<div class="card-title">
      <div><strong>诊断：<span class="mono">${escapeHtml(m.hostname)}</span></strong>
        <p class="hint">${first ? "发现问题，按提示处理第一项即可" : "全部检查通过"}</p></div>
      <button type="button" class="btn sm ghost" data-act="close-diagnosis">关闭</button></div>
    <ol class="diag-list">${rows.join("")}</ol>`;
  box.classList.remove("hidden");
  box.scrollIntoView({ block: "nearest" });
}

$("#mapping-diagnosis").addEventListener("click", (event) => {
  if (event.target.closest("[data-act=close-diagnosis]")) $("#mapping-diagnosis").classList.add("hidden");
});

// ---------------------------------------------------------------- managed tunnels

async function loadTunnelsManage() {
  await refreshTunnelsState();
  const list = $("#tunnels-manage-list");
  if (!state.tunnelsMeta.multi) {
    list.innerHTML = softCard("当前仅有本机隧道，无需在此管理。残留隧道出现后会自动显示本页入口。");
    return;
  }
  list.innerHTML = state.tunnels.map((t) => `<article class="item" data-id="${escapeHtml(t.id)}">
      <div class="item-head">
        <div class="item-title"><h3>${escapeHtml(tunnelDisplayName(t))}</h3>
          <p class="meta"><code>${escapeHtml(t.id)}</code> · ${escapeHtml(t.status_label || "—")}</p></div>
        <div class="tags">${tag(t.is_local ? "本机" : "其他设备/历史", !!t.is_local)}${tag(t.online ? "在线" : "离线", !!t.online)}
          ${tag((Number(t.mapping_count) || 0) + " 条映射")}</div>
      </div>
      <div class="actions">
        <button type="button" class="btn sm" data-act="view">查看映射</button>
        <button type="button" class="btn sm" data-act="rename">改名</button>
        ${t.is_local ? '<span class="muted">本机隧道不可删除</span>'
          : '<button type="button" class="btn sm danger" data-act="delete">删除隧道</button>'}
      </div>
    </article>`).join("");
}

$("#tunnels-manage-list").addEventListener("click", async (event) => {
  const button = event.target.closest("button[data-act]");
  if (!button) return;
  const id = button.closest(".item").dataset.id;
  const act = button.dataset.act;
  if (act === "view") {
    state.mappingTunnelId = id;
    navTo("mappings");
  } else if (act === "rename") {
    const t = findTunnel(id);
    if (await renameTunnelById(id, t ? t.name : "")) loadTunnelsManage().catch((e) => toast(e.message, true));
  } else if (act === "delete") {
    if (!confirm("删除该非本机隧道？将同时清理其映射与 DNS，且不可恢复。")) return;
    busyAction(button, "删除中…", async () => {
      const data = await api(`/api/tunnels/${encodeURIComponent(id)}`, { method: "DELETE" });
      toast("隧道已删除");
      if (data.view) applyTunnelsList(data.view);
      if (state.mappingTunnelId === id) state.mappingTunnelId = null;
      if (activePanel() === "tunnels") await loadTunnelsManage();
    });
  }
});

$("#btn-tunnels-refresh").addEventListener("click", (event) => {
  busyAction(event.currentTarget, "刷新中…", loadTunnelsManage);
});

// ---------------------------------------------------------------- local connector

const sourceLabels = { system: "系统已安装", local: "面板本地安装" };
const managedLabels = { external: "外部进程（命令行/服务）", panel: "面板启动" };
const tunnelButtons = ["#btn-tunnel-install", "#btn-tunnel-start", "#btn-tunnel-stop", "#btn-tunnel-refresh"];

function setBanner(on, text, sub) {
  const banner = $("#tunnel-status-banner");
  banner.classList.toggle("on", on);
  banner.classList.toggle("off", !on);
  banner.innerHTML = `<span class="dot" aria-hidden="true"></span><div><div>${escapeHtml(text)}</div>` +
    (sub ? `<div class="sub">${escapeHtml(sub)}</div>` : "") + "</div>";
}

async function loadTunnel() {
  let view;
  try {
    view = await api("/api/tunnel");
  } catch (e) {
    setBanner(false, "本机状态：获取失败", "");
    $("#tunnel-info").innerHTML = `<p class="error">${escapeHtml(e.message)}</p>`;
    tunnelButtons.forEach((s) => { $(s).disabled = false; });
    return;
  }
  applyTunnelView(view);
}

function applyTunnelView(view) {
  const agent = view.agent || {};
  const local = view.local_state || {};
  const cf = view.cf_state || {};
  const running = local.running !== undefined ? !!local.running : !!agent.running;
  const managedBy = local.managed_by || agent.managed_by || "";
  const managedLabel = lookup(managedLabels, managedBy) || "";
  const online = !!cf.online;
  if (running) {
    let text = "本机状态：运行中";
    if (agent.pid) text += "（PID " + agent.pid + "）";
    if (managedLabel) text += " · " + managedLabel;
    setBanner(true, text, local.label || cf.note || "");
  } else {
    setBanner(false, "本机状态：已停止", cf.note || "点击「启动本机进程」或「一键安装并启动」");
  }
  $("#btn-tunnel-start").disabled = running;
  $("#btn-tunnel-stop").disabled = !running;
  $("#btn-tunnel-install").disabled = false;
  $("#btn-tunnel-refresh").disabled = false;
  $("#btn-tunnel-install").textContent = running ? "已在运行（可重新安装）" : "一键安装并启动";

  const localText = running ? (managedBy === "external" ? "运行中（外部）" : "运行中") : "已停止";
  const cloudText = cf.status_label || (online ? "在线" : "离线");
  const tunnel = view.tunnel || {};
  const count = cf.connector_count || 0;
  const foreign = Array.isArray(agent.foreign_pids) ? agent.foreign_pids : [];
  const foreignRow = foreign.length
    ? `<dt>其他用户的隧道进程：</dt><dd>PID ${escapeHtml(foreign.join(", "))} <span class="muted">（面板不会启停它们）</span></dd>`
    : "";
  $("#tunnel-info").innerHTML = `
    <div class="state-grid-2">
      <div class="state-cell ${running ? "on" : "off"}"><span class="state-caption">本机隧道进程</span><strong>${escapeHtml(localText)}</strong></div>
      <div class="state-cell ${online ? "on" : "off"}"><span class="state-caption">云端连接器</span><strong>${escapeHtml(cloudText)}</strong></div>
    </div>
    <p class="meta">连接数：${escapeHtml(count)}${cf.status ? ` · 状态：<code>${escapeHtml(cf.status)}</code>` : ""}</p>
    <dl class="kv">
      <dt>隧道程序：</dt><dd>${tag(agent.installed ? "已就绪" : "未安装", !!agent.installed)}${tag(lookup(sourceLabels, agent.source) || "未安装")}</dd>
      ${foreignRow}
      <dt>面板监听：</dt><dd><code>${escapeHtml(view.listen_addr || "—")}</code></dd>
      <dt>隧道名称：</dt><dd><code>${escapeHtml(tunnel.name || "—")}</code>${tunnel.id ? ' <button type="button" id="btn-tunnel-rename" class="btn ghost sm">改名</button>' : ""}</dd>
      <dt>隧道 ID：</dt><dd>${tunnel.id ? `<code>${escapeHtml(tunnel.id)}</code>` : "尚未创建"}</dd>
      <dt>面板重启自动启动隧道：</dt><dd>${tag(view.tunnel_autostart ? "已开启" : "未开启", !!view.tunnel_autostart)} <span class="muted">（点「启动」开启，点「停止」关闭）</span></dd>
    </dl>
    <p class="hint">「本机进程」由面板启停；「云端连接器」来自云端状态，停止后可能延迟几秒才变离线。若本机停了但云端仍在线，可能是别处还有隧道进程。推荐使用上方一键安装。</p>`;
  const rename = $("#btn-tunnel-rename");
  if (rename) {
    rename.addEventListener("click", async () => {
      if (await renameTunnelById(tunnel.id, tunnel.name || "")) loadTunnel();
    });
  }
}

let tunnelReloadTimer = null;

async function tunnelAction(path, label) {
  const buttons = tunnelButtons.map((s) => $(s));
  if (buttons.some((b) => b.disabled && b.dataset.locked === "1")) return;
  buttons.forEach((b) => { b.disabled = true; b.dataset.locked = "1"; });
  setBanner(false, label + "处理中…", "请稍候，正在同步云端状态");
  $("#tunnel-status-banner").classList.remove("off");
  try {
    const view = await api(path, { method: "POST", body: {} });
    toast(view.message || label + "成功");
    buttons.forEach((b) => delete b.dataset.locked);
    applyTunnelView(view);
    clearTimeout(tunnelReloadTimer);
    tunnelReloadTimer = setTimeout(() => loadTunnel().catch(() => {}), 2500);
  } catch (e) {
    toast(e.message, true);
    buttons.forEach((b) => delete b.dataset.locked);
    await loadTunnel();
  }
}

$("#btn-tunnel-install").addEventListener("click", () => tunnelAction("/api/tunnel/install", "安装启动"));
$("#btn-tunnel-start").addEventListener("click", () => tunnelAction("/api/tunnel/start", "启动"));
$("#btn-tunnel-stop").addEventListener("click", () => tunnelAction("/api/tunnel/stop", "停止"));
$("#btn-tunnel-refresh").addEventListener("click", () => loadTunnel());

// ---------------------------------------------------------------- remote panel

async function loadRemote() {
  await ensureDomainsLoaded();
  const data = await api("/api/remote-panel");
  const form = $("#remote-form");
  form.elements.enabled.checked = !!data.enabled;
  const split = splitHostname(data.hostname);
  fillDomainSelects(split.domainId);
  form.elements.subdomain.value = split.subdomain || (data.enabled ? "" : "panel");
  if (split.domainId) $("#remote-domain").value = split.domainId;
  updateHostPreviews();
  const status = $("#remote-status");
  if (data.enabled) {
    status.innerHTML = `已开启，访问地址：<a href="${escapeHtml(data.url)}" target="_blank" rel="noopener noreferrer">${escapeHtml(data.url)}</a><br>请确保本机隧道进程在线。`;
  } else if (state.domains.length > 0) {
    status.textContent = "未开启。请选择已绑定域名与子域名后保存。";
  } else {
    status.textContent = "未开启。请先在「域名管理」绑定或同步域名。";
  }
}

$("#remote-form").addEventListener("input", updateHostPreviews);
$("#remote-form").addEventListener("change", updateHostPreviews);

$("#remote-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const enabled = form.elements.enabled.checked;
  const select = $("#remote-domain");
  let hostname = "";
  if (enabled) {
    const domainName = selectedDomainName(select);
    if (!select.value || !domainName) {
      toast("请先选择已绑定域名；新域名请到「域名管理」添加", true);
      return;
    }
    hostname = buildHostname(form.elements.subdomain.value, domainName);
    if (!hostname) {
      toast("无法生成主机名", true);
      return;
    }
    if (state.mappings.some((m) => m.hostname === hostname && m.kind !== "panel_remote")) {
      toast(`主机名 ${hostname} 已被普通映射占用，请换一个子域名`, true);
      return;
    }
  }
  busyAction(formSubmitBtn(form, event), "保存中…", async () => {
    const data = await api("/api/remote-panel", {
      method: "PUT",
      body: { enabled, hostname, domain_id: Number(select.value) || 0 },
    });
    toast(data.enabled ? "远程面板已开启" : "远程面板已关闭");
    await loadRemote();
  });
});

// ---------------------------------------------------------------- cache

async function loadCache() {
  const data = await api("/api/cache");
  const domains = Array.isArray(data.domains) ? data.domains : [];
  const settings = Array.isArray(data.settings) ? data.settings : [];
  const zone = $("#cache-zone");
  zone.innerHTML = domains.length
    ? domains.map((d) => `<option value="${escapeHtml(d.zone_id)}" data-name="${escapeHtml(d.name)}">${escapeHtml(d.name)}</option>`).join("")
    : '<option value="">请先绑定域名</option>';
  $("#cache-msg").textContent = "";
  $("#cache-msg").classList.remove("warn-text");
  const chosen = settings.find((s) => s.zone_id === zone.value) || settings[0];
  if (!chosen) return;
  if ($all("option", zone).some((o) => o.value === chosen.zone_id)) zone.value = chosen.zone_id;
  const form = $("#cache-form");
  form.elements.mode.value = chosen.mode || "standard";
  form.elements.dev_mode.checked = !!chosen.dev_mode;
}

$("#cache-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const zone = $("#cache-zone");
  const mode = form.elements.mode.value;
  busyAction(formSubmitBtn(form, event), "保存中…", async () => {
    const data = await api("/api/cache", {
      method: "PUT",
      body: {
        zone_id: zone.value,
        domain_name: selectedDomainName(zone),
        mode,
        edge_ttl_hours: mode === "standard" ? 4 : 0,
        dev_mode: form.elements.dev_mode.checked,
      },
    });
    const msg = $("#cache-msg");
    if (data.warning) {
      msg.textContent = "已保存，但云端提示：" + data.warning;
      msg.classList.add("warn-text");
    } else {
      msg.textContent = "";
      msg.classList.remove("warn-text");
    }
    toast("缓存策略已保存");
  });
});

$("#btn-purge-all").addEventListener("click", (event) => {
  const zone = $("#cache-zone").value;
  if (!zone) {
    toast("请先选择域名", true);
    return;
  }
  if (!confirm("确认清理该域名的全部云端缓存？")) return;
  busyAction(event.currentTarget, "清理中…", async () => {
    await api("/api/cache/purge", { method: "POST", body: { zone_id: zone, everything: true } });
    toast("已提交整站缓存清理");
  });
});

$("#cache-purge-url").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const zone = $("#cache-zone").value;
  if (!zone) {
    toast("请先选择域名", true);
    return;
  }
  busyAction(formSubmitBtn(form, event), "清理中…", async () => {
    await api("/api/cache/purge", { method: "POST", body: { zone_id: zone, urls: [form.elements.url.value] } });
    toast("已按 URL 清理");
    form.reset();
  });
});

boot();
