import { createRef } from "react";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { Button, type ButtonProps } from "./button";

const classesOf = (el: HTMLElement) => el.className.split(/\s+/).filter(Boolean);

describe("Button", () => {
  it.each<[ButtonProps["variant"], ButtonProps["size"], string[], string[]]>([
    [undefined, undefined, ["bg-primary", "text-primary-foreground", "shadow", "h-9", "px-4", "py-2"], []],
    ["destructive", "sm", ["bg-destructive", "text-destructive-foreground", "shadow-sm", "h-8", "px-3", "text-xs"], ["text-sm", "bg-primary"]],
    ["outline", "lg", ["border", "border-input", "bg-background", "h-10", "px-8"], ["bg-primary"]],
    ["secondary", "icon", ["bg-secondary", "hover:bg-secondary/80", "h-9", "w-9"], ["px-4"]],
    ["ghost", "default", ["hover:bg-accent", "hover:text-accent-foreground"], ["shadow", "bg-primary"]],
    ["link", "default", ["text-primary", "underline-offset-4", "hover:underline"], ["bg-primary"]],
  ])("variant %s, size %s", (variant, size, present, absent) => {
    render(
      <Button variant={variant} size={size}>
        Go
      </Button>,
    );
    const classes = classesOf(screen.getByRole("button", { name: "Go" }));
    for (const c of ["inline-flex", "rounded-md", "focus-visible:ring-ring", "disabled:opacity-50", "[&_svg]:size-4"]) {
      expect(classes).toContain(c);
    }
    for (const c of present) expect(classes).toContain(c);
    for (const c of absent) expect(classes).not.toContain(c);
  });

  // An icon button keeps its glyph's own size and the type around it: none of
  // the labelled button's box, glyph size or focus ring, whatever its tone.
  it.each<[ButtonProps["variant"], ButtonProps["size"], string, string[]]>([
    [undefined, "icon-md", "", ["rounded-md", "p-1.5"]],
    ["muted", "icon-xs", "", ["rounded", "p-0.5", "text-muted-foreground", "hover:bg-accent"]],
    ["muted", "icon-sm", "bg-primary/20 text-primary", ["rounded", "p-1", "hover:bg-accent", "bg-primary/20", "text-primary"]],
    ["plain", "icon-flush", "", ["rounded", "hover:bg-accent"]],
    [
      "rail",
      "icon-box",
      "size-8 rounded-lg hover:bg-sidebar-accent/60",
      ["flex", "items-center", "justify-center", "size-8", "rounded-lg", "text-sidebar-foreground/60",
        "hover:bg-sidebar-accent/60", "hover:text-sidebar-accent-foreground"],
    ],
    ["rail-active", "icon-box", "size-10", ["flex", "items-center", "justify-center", "size-10", "bg-sidebar-accent", "text-sidebar-accent-foreground"]],
    ["muted", "icon-md", "bg-destructive text-white hover:bg-destructive/90", ["rounded-md", "p-1.5", "bg-destructive", "text-white", "hover:bg-destructive/90"]],
  ])("icon button: variant %s, size %s, classes '%s'", (variant, size, className, expected) => {
    render(<Button variant={variant} size={size} className={className} aria-label="Glyph" />);
    expect(classesOf(screen.getByRole("button", { name: "Glyph" })).sort()).toEqual([...expected].sort());
  });

  it("gives a labelled button with an icon tone the labelled box", () => {
    render(<Button variant="muted">Go</Button>);
    const classes = classesOf(screen.getByRole("button", { name: "Go" }));
    expect(classes).toEqual(expect.arrayContaining(["inline-flex", "[&_svg]:size-4", "h-9", "text-muted-foreground"]));
    expect(classes).not.toContain("bg-primary");
  });

  it("lets the caller's classes win over the variant's and forwards its ref and props", async () => {
    const ref = createRef<HTMLButtonElement>();
    const onClick = vi.fn();
    render(
      <Button ref={ref} className="h-12 bg-success" type="submit" aria-label="Save" onClick={onClick}>
        S
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Save" });
    const classes = classesOf(button);
    expect(classes).toEqual(expect.arrayContaining(["h-12", "bg-success"]));
    expect(classes).not.toContain("h-9");
    expect(classes).not.toContain("bg-primary");
    expect(ref.current).toBe(button);
    expect(button).toHaveAttribute("type", "submit");
    await userEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it("does not fire while disabled", async () => {
    const onClick = vi.fn();
    render(
      <Button disabled onClick={onClick}>
        No
      </Button>,
    );
    const button = screen.getByRole("button", { name: "No" });
    expect(button).toBeDisabled();
    await userEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });

  it("with asChild renders its child element, not a button, with the merged classes", () => {
    const ref = createRef<HTMLButtonElement>();
    render(
      <Button asChild variant="outline" size="sm" className="w-full" ref={ref}>
        <a href="#docs">Docs</a>
      </Button>,
    );
    expect(screen.queryByRole("button")).toBeNull();
    const link = screen.getByRole("link", { name: "Docs" });
    expect(link).toHaveAttribute("href", "#docs");
    expect(classesOf(link)).toEqual(expect.arrayContaining(["border-input", "h-8", "w-full", "inline-flex"]));
    expect(ref.current).toBe(link);
  });
});
