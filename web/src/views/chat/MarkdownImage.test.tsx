import { render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import type { MessageItem } from "@/store";
import { hostCalls, resetStore } from "./test-support/kit";
import { ChatItemView, ChatSettingsProvider } from "./ChatItemView";

const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

function drawReply(text: string) {
  const item: MessageItem = { type: "message", id: "r1", role: "assistant", text };
  return render(
    <ChatSettingsProvider>
      <ChatItemView item={item} />
    </ChatSettingsProvider>,
  );
}

beforeEach(async () => {
  await resetStore();
});

describe("images in an agent's Markdown", () => {
  const own = `${window.location.origin}/assets/logo.png`;
  it.each<[string, string, "image" | "link" | "text"]>([
    ["an address on the web", "https://tracker.example/p.png?u=1", "link"],
    ["plain http on loopback", "http://127.0.0.1:9/beacon.png", "link"],
    ["an address without a scheme of its own", "//tracker.example/p.png", "link"],
    ["another site's look-alike host", `${window.location.protocol}//${window.location.host}.evil.example/p.png`, "link"],
    ["a data: URL", PIXEL, "image"],
    ["a blob: URL", "blob:http://localhost:3000/7d3f", "image"],
    ["one of the page's own files", own, "image"],
    ["a path of the page's own", "/assets/logo.png", "image"],
    ["a script address", "javascript:alert(1)", "text"],
  ])("%s: %s is drawn as %s", (_case, src, drawn) => {
    const { container } = drawReply(`before ![the alt](${src}) after`);
    const reply = container.querySelector("[data-item-kind=reply]")!;
    const img = reply.querySelector("img");
    const link = reply.querySelector("a");
    if (drawn === "image") {
      expect(img).toHaveAttribute("src", src);
      expect(img).toHaveAttribute("alt", "the alt");
      expect(link).toBeNull();
    } else if (drawn === "link") {
      expect(img).toBeNull();
      expect(link).toHaveAttribute("href", src);
      expect(link).toHaveTextContent(`the alt ${src}`);
    } else {
      expect(img).toBeNull();
      expect(link).toBeNull();
      expect(reply).toHaveTextContent("before the alt after");
    }
  });

  it("opens a remote image's address in the browser only when the link is clicked", async () => {
    const { container } = drawReply("![](https://example.com/chart.png)");
    expect(hostCalls()).toEqual([]);
    const link = container.querySelector("a")!;
    expect(link).toHaveTextContent("https://example.com/chart.png");
    await userEvent.click(link);
    expect(hostCalls()).toEqual([["open_url", { url: "https://example.com/chart.png" }]]);
  });
});
