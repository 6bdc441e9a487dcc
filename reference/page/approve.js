"use strict";

// The address carries #approve/CODE, or #approve/CODE/terminal when the
// command waits in a terminal.
function parseHash(hash) {
  const match = /^#approve\/([^/]*)(\/terminal)?$/.exec(hash);
  if (!match) return null;
  return { code: match[1], terminal: Boolean(match[2]) };
}

function show(text, isError) {
  const message = document.getElementById("message");
  message.textContent = text;
  message.className = isError ? "error" : "";
}

async function approve(request, button) {
  button.disabled = true;
  try {
    const response = await fetch("/approve", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: request.code }),
      credentials: "omit",
    });
    if (!response.ok) {
      const body = await response.json().catch(() => ({}));
      throw new Error(body.error || "HTTP " + response.status);
    }
    document.getElementById("request").hidden = true;
    show(request.terminal ? "Approved. You can go back to the terminal." : "Approved", false);
  } catch (error) {
    button.disabled = false;
    show("Approval failed: " + error.message, true);
  }
}

function start() {
  const request = parseHash(location.hash);
  if (!request) {
    show("This page approves a login. Open it with the address that the command printed.", false);
    return;
  }
  if (!/^[0-9a-f]{16}$/.test(request.code)) {
    show("This approval code is invalid.", true);
    return;
  }
  document.getElementById("code").textContent = request.code;
  document.getElementById("request").hidden = false;
  const button = document.getElementById("approve");
  button.addEventListener("click", () => approve(request, button));
}

window.addEventListener("hashchange", () => location.reload());
document.addEventListener("DOMContentLoaded", start);
