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

function agentSection(bridge, status, refresh) {
  const section = element("section", "agent");
  section.append(element("h2", "", "Browser agent"));
  const act = (command, args) =>
    bridge.invoke(command, args).then(refresh, (error) => {
      message.textContent = String(error);
    });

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

  const message = element("p", "message");
  section.append(message);
  return section;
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

  const refresh = async () => {
    try {
      const status = await bridge.invoke("web_agent_status");
      const card = element("main", "card");
      card.append(...header(name, `Version ${version}`), agentSection(bridge, status, refresh));
      root.replaceChildren(card);
    } catch (error) {
      render(name, String(error));
    }
  };
  await refresh();
  // Each event only says something changed; the status says what.
  bridge.listen("web-agent:changed", refresh).catch(() => {});
  bridge.listen("web-agent:pairing-request", refresh).catch(() => {});
}

start();
