import { createElement, Fragment } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { describe, expect, it } from "vitest";
import { markdownBlocks } from "./markdownBlocks";

const render = (text: string) => createElement(ReactMarkdown, { remarkPlugins: [remarkGfm] }, text);
const whole = (text: string) => renderToStaticMarkup(render(text));
/** The blocks drawn one after another, a line break between two, as the chat draws them. */
const inBlocks = (text: string) =>
  renderToStaticMarkup(
    createElement(Fragment, null, ...markdownBlocks(text).flatMap((b, i) => (i === 0 ? [render(b)] : ["\n", render(b)]))),
  );

const reply = [
  "## Plan",
  "",
  "First a paragraph with `code`, **bold** and a [link](https://example.com).",
  "",
  "- one",
  "- two",
  "",
  "```ts",
  "const a = 1;",
  "",
  "",
  "const b = 2;",
  "```",
  "",
  "| file | lines |",
  "| --- | --- |",
  "| a.ts | 3 |",
  "",
  "> quoted",
  "lazily continued",
  "",
  "Last words ~~struck~~.",
].join("\n");

describe("markdownBlocks", () => {
  it.each<[string, string, number]>([
    ["a reply of every common kind", reply, 6],
    ["a loose list", "- a\n\n- b\n\nafter", 2],
    ["an ordered list interrupted by a paragraph", "1. a\n\n2. b\n\ntext\n\n3. c", 2],
    ["a list item with a second paragraph", "- a\n\n  more of a\n\nafter", 2],
    ["task items", "- [ ] a\n\n- [x] b\n\ndone", 2],
    ["a tilde fence holding a backtick fence and blank lines", "~~~\n```\n\nx\n\n```\n~~~\n\nafter", 2],
    ["a fence whose info holds a backtick is a paragraph", "```a`b\n\nafter", 2],
    ["indented code with blank lines", "    a\n\n    b\n\nafter", 2],
    ["a reference link and its definition", "see [x]\n\n[x]: https://example.com\n\nmore", 1],
    ["a footnote and its definition", "a[^1]\n\nb\n\n[^1]: note", 1],
    ["an HTML comment across blank lines", "<!--\n\nhidden\n\n-->\n\nshown", 1],
    ["a fence still open at the end", "text\n\n```js\nconst a = 1;\n\nconst b", 2],
    ["CR LF line ends", "# T\r\n\r\npara\r\n\r\n- x\r\n", 2],
    ["thematic breaks and a setext heading", "a\n\n***\n\n* * *\n\nTitle\n---\n\nb", 4],
    ["leading blank lines", "\n\n\nfirst\n\nsecond", 2],
    ["a table followed by text", "| a |\n| - |\n| 1 |\n\nafter", 2],
  ])("%s: drawn block by block exactly as whole", (_case, text, count) => {
    expect(markdownBlocks(text)).toHaveLength(count);
    expect(markdownBlocks(text).join("\n")).toBe(text);
    expect(inBlocks(text)).toBe(whole(text));
  });

  it("every stage of a streamed reply is drawn block by block exactly as whole", () => {
    const text = [reply, "1. x\n\n2. y", "```\nopen\n\nfence", "```", "tail"].join("\n\n");
    for (let end = 1; end <= text.length; end++) {
      if (end % 5 !== 0 && text[end] !== "\n" && end !== text.length) continue;
      const prefix = text.slice(0, end);
      expect(inBlocks(prefix), JSON.stringify(prefix)).toBe(whole(prefix));
    }
  });
});
