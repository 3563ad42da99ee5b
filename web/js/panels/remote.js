// The remote panel: publishing the console itself under a hostname of a bound domain.
import { $, api, busyAction, el, formSubmitBtn, state, toast, webUrl } from "../core.js";
import { t } from "../i18n.js";
import { registerPanel } from "../router.js";
import {
  buildHostname, ensureDomainsLoaded, fillDomainSelects, selectedDomainName, splitHostname, updateHostPreviews,
} from "../panel-common.js";

export async function loadRemote() {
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
    const link = el("a", { text: data.url, attrs: { target: "_blank", rel: "noopener noreferrer" } });
    const url = webUrl(data.url);
    if (url) link.href = url;
    status.replaceChildren(t("remote.on"), link, el("br"), t("remote.on_note"));
  } else if (state.domains.length > 0) {
    status.textContent = t("remote.off");
  } else {
    status.textContent = t("remote.off_no_domain");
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
      toast(t("remote.choose_domain"), true);
      return;
    }
    hostname = buildHostname(form.elements.subdomain.value, domainName);
    if (!hostname) {
      toast(t("remote.no_hostname"), true);
      return;
    }
    if (state.mappings.some((m) => m.hostname === hostname && m.kind !== "panel_remote")) {
      toast(t("remote.hostname_taken", { hostname }), true);
      return;
    }
  }
  busyAction(formSubmitBtn(form, event), t("common.saving"), async () => {
    const data = await api("/api/remote-panel", {
      method: "PUT",
      body: { enabled, hostname, domain_id: Number(select.value) || 0 },
    });
    toast(t(data.enabled ? "remote.enabled" : "remote.disabled"));
    await loadRemote();
  });
});

registerPanel("remote", loadRemote);
