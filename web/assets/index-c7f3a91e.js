// Start page: which program and version the native core reports, and the
// browser agent: its switch and port, a waiting pairing request to approve or
// deny, and the paired sites with Revoke.
const root = document.getElementById("root");

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(label, action) {
  const node = element("button", "", label);
  node.addEventListener("click", action);
  return node;
}

function header(title, detail) {
  const logo = element("img", "logo");
  logo.src = "/favicon.svg";
  logo.alt = "";
  return [logo, element("h1", "", title), element("p", "", detail)];
}

function render(title, detail) {
  const card = element("main", "card");
  card.append(...header(title, detail));
  root.replaceChildren(card);
}

// A site's request stays open this long after it asked; the agent then drops it.
const requestLifetimeMs = 120000;

// What the last failed action said; it stays through the re-reads that follow.
let notice = "";

function agentSection(bridge, status, refresh) {
  const section = element("section", "agent");
  section.append(element("h2", "", "Browser agent"));
  // A failed answer means the state moved on without us (a request that ran
  // out, say): what is shown is read again.
  const act = (command, args) =>
    bridge.invoke(command, args).then(
      () => {
        notice = "";
        return refresh();
      },
      (error) => {
        notice = String(error);
        return refresh();
      },
    );

  const state = element("p", "state");
  if (!status.enabled) state.textContent = "Off.";
  else if (status.port !== null) state.textContent = `On, listening on 127.0.0.1:${status.port}.`;
  else state.textContent = status.error ? status.error : "Starting…";
  const toggle = button(status.enabled ? "Turn off" : "Turn on", () =>
    act("web_agent_set_enabled", { enabled: !status.enabled }));
  toggle.id = "agent-toggle";
  section.append(state, toggle);

  for (const pending of status.pending) {
    const row = element("div", "pending");
    row.append(
      element("span", "", `${pending.origin} asks to pair. Code `),
      element("strong", "code", pending.code),
      button("Approve", () => act("web_agent_answer_pairing", { id: pending.id, approve: true })),
      button("Deny", () => act("web_agent_answer_pairing", { id: pending.id, approve: false })),
      element(
        "p",
        "meaning",
        "Approve only if the site shows this same code. Once approved, the site can send HTTP and gRPC " +
          "requests from this computer until you revoke it. The request stays open for two minutes after the " +
          "site asked.",
      ),
    );
    section.append(row);
  }

  const list = element("ul", "pairings");
  for (const pairing of status.pairings) {
    const item = element("li");
    const used = pairing.lastUsedAt ? new Date(pairing.lastUsedAt).toLocaleString() : "never";
    item.append(
      element("span", "", `${pairing.origin} (last used ${used}) `),
      button("Revoke", () => act("web_agent_revoke", { origin: pairing.origin })),
    );
    list.append(item);
  }
  if (status.pairings.length === 0) list.append(element("li", "none", "No paired sites."));
  section.append(element("h3", "", "Paired sites"), list);

  section.append(element("p", "message", notice));
  return section;
}

// Re-reads the status when each listed request runs out; the page first sees
// a request just after the site asked, so its timer ends no earlier than the
// request does.
const expiryTimers = new Map();

function watchExpiry(pending, refresh) {
  const ids = new Set(pending.map((p) => p.id));
  for (const [id, timer] of expiryTimers) {
    if (ids.has(id)) continue;
    clearTimeout(timer);
    expiryTimers.delete(id);
  }
  for (const id of ids) {
    if (expiryTimers.has(id)) continue;
    expiryTimers.set(
      id,
      setTimeout(() => {
        expiryTimers.delete(id);
        refresh();
      }, requestLifetimeMs + 250),
    );
  }
}

async function start() {
  const bridge = window.__CORVANTIS_INTERNALS__;
  if (!bridge) {
    render("Corvantis", "The native core is not reachable from this page.");
    return;
  }
  let name;
  let version;
  try {
    [name, version] = await Promise.all([bridge.invoke("plugin:app|name"), bridge.invoke("plugin:app|version")]);
  } catch (error) {
    render("Corvantis", String(error));
    return;
  }
  render(name, `Version ${version}`);

  // Only the newest read is shown, however the answers come back.
  let reads = 0;
  const refresh = async () => {
    const read = ++reads;
    try {
      const status = await bridge.invoke("web_agent_status");
      if (read !== reads) return;
      watchExpiry(status.pending, refresh);
      const card = element("main", "card");
      card.append(...header(name, `Version ${version}`), agentSection(bridge, status, refresh));
      root.replaceChildren(card);
    } catch (error) {
      if (read === reads) render(name, String(error));
    }
  };
  // Each event only says something changed; the status says what. Listening
  // comes first, so that no change after the first read is missed.
  await Promise.all(
    ["web-agent:changed", "web-agent:pairing-request"].map((event) => bridge.listen(event, refresh).catch(() => {})),
  );
  // The agent tells nothing when a paired site uses it: "last used" is read
  // again whenever the window is shown or focused.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refresh();
  });
  window.addEventListener("focus", refresh);
  await refresh();
}

start();
