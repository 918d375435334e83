// The page's side of calls, events and channels, given to every frame by the
// page extension. `post(id, text)` hands a call to the extension, which tags it
// with the frame that made it; the function returned receives the replies.
(function (post) {
  "use strict";
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  let nextId = 1;
  const pending = new Map();
  const callbacks = new Map();

  function toBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      const body = { cmd };
      if (args instanceof ArrayBuffer) body.bytes = toBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) body.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else body.args = args === undefined ? {} : args;
      pending.set(id, { resolve, reject });
      try {
        post(id, stringify(body));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  class Channel {
    constructor() {
      this.id = nextId++;
      this.onmessage = () => {};
      this.onend = null;
      this._next = 0;
      this._waiting = new Map();
      this._end = null;
      callbacks.set(this.id, this);
    }
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
    _receive(index, message) {
      this._waiting.set(index, message);
      this._drain();
    }
    _close(index) {
      this._end = index;
      this._drain();
    }
    // Messages reach the handler in number order; the end comes after all of them.
    _drain() {
      while (this._waiting.has(this._next)) {
        const message = this._waiting.get(this._next);
        this._waiting.delete(this._next);
        this._next++;
        try {
          this.onmessage(message);
        } catch (e) {
          console.error(e);
        }
      }
      if (this._end !== null && this._next >= this._end) {
        callbacks.delete(this.id);
        if (typeof this.onend === "function") this.onend();
      }
    }
  }

  function listen(event, fn) {
    const id = nextId++;
    callbacks.set(id, fn);
    return invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id }).then(
      (eventId) => () => {
        callbacks.delete(id);
        return invoke("plugin:event|unlisten", { event, eventId });
      },
      (error) => {
        callbacks.delete(id);
        throw error;
      }
    );
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event, payload });
  }

  const internals = {
    invoke,
    listen,
    emit,
    Channel,
    __reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      ok ? call.resolve(value) : call.reject(value);
    },
    __event(handlerId, event) {
      const fn = callbacks.get(handlerId);
      if (typeof fn === "function") fn(event);
    },
    __channel(id, index, message) {
      const channel = callbacks.get(id);
      if (channel instanceof Channel) channel._receive(index, message);
    },
    __channelFetch(id, index, key) {
      invoke("plugin:__CHANNEL__|fetch", { key }).then(
        (message) => internals.__channel(id, index, message),
        () => internals.__channel(id, index, null)
      );
    },
    __channelEnd(id, index) {
      const channel = callbacks.get(id);
      if (channel instanceof Channel) channel._close(index);
    },
  };
  Object.defineProperty(window, "__CORVANTIS_INTERNALS__", { value: Object.freeze(internals) });

  // Links meant for a new window, or clicked with Ctrl or Shift, open outside.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!link) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    const url = new URL(link.href, location.href);
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((error) => console.error(error));
  });

  return (id, ok, text) => internals.__reply(id, ok, parse(text));
})
