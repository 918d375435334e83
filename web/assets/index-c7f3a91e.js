// Start page: shows which program and version the native core reports.
const root = document.getElementById("root");

function render(title, detail) {
  const card = document.createElement("main");
  card.className = "card";
  const logo = document.createElement("img");
  logo.src = "/favicon.svg";
  logo.alt = "";
  logo.className = "logo";
  const heading = document.createElement("h1");
  heading.textContent = title;
  const line = document.createElement("p");
  line.textContent = detail;
  card.append(logo, heading, line);
  root.replaceChildren(card);
}

async function start() {
  const bridge = window.__CORVANTIS_INTERNALS__;
  if (!bridge) {
    render("Corvantis", "The native core is not reachable from this page.");
    return;
  }
  try {
    const [name, version] = await Promise.all([
      bridge.invoke("plugin:app|name"),
      bridge.invoke("plugin:app|version"),
    ]);
    render(name, `Version ${version}`);
  } catch (error) {
    render("Corvantis", String(error));
  }
}

start();
