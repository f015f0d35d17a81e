import type { ComponentPropsWithoutRef } from "react";
import type { UrlTransform } from "react-markdown";
import { Image } from "lucide-react";
import { imageAddress, isInlineImage, linkAddress } from "@/chat/links";
import { openLink } from "./hostActions";

// Images in an agent's Markdown. Loading an image from the web as soon as a
// reply is drawn would tell that server when and where the reply was read (a
// beacon), so only images that need no request leave the page's own files
// show; any other address is drawn as a link the user may follow.

/** Whether the image at `src` is shown in the page: data:, blob: and the page's own files. */
export function showsInPage(src: string): boolean {
  if (isInlineImage(src)) return true;
  try {
    const url = new URL(src, document.baseURI);
    return url.protocol === window.location.protocol && url.host === window.location.host;
  } catch {
    return false;
  }
}

/**
 * The Markdown's addresses by the rule of agents' addresses: a link's as a
 * link's, an image's as a picture's (which keeps a data: or blob: address).
 */
export const keepInlineImages: UrlTransform = (url, key, node) =>
  key === "src" && node.tagName === "img" ? imageAddress(url) : linkAddress(url);

export function MarkdownImage({ src, alt, title }: ComponentPropsWithoutRef<"img">) {
  const address = typeof src === "string" ? src : "";
  const text = alt ?? "";
  if (address === "") return <>{text}</>;
  if (showsInPage(address)) return <img src={address} alt={text} title={title} />;
  return <RemoteImageLink address={address} text={text} title={title} />;
}

/** An image left on its server: its text and address, opened in the browser on a click. */
export function RemoteImageLink({ address, text, title }: { address: string; text: string; title?: string }) {
  return (
    <a
      href={address}
      title={title ?? address}
      data-remote-image=""
      onClick={(e) => {
        e.preventDefault();
        openLink(address);
      }}
      className="break-all"
    >
      <Image className="mr-1 inline size-3.5 align-text-bottom" aria-hidden />
      {text !== "" && <span>{text} </span>}
      <span className="text-muted-foreground">{address}</span>
    </a>
  );
}
