import * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import { mergeClassNames } from "@/lib/utils";

/** Icon sizes: the glyph keeps its own size, with this much room around it. */
const ICON_SIZES = ["icon-flush", "icon-xs", "icon-sm", "icon-md", "icon-box"] as const;
type IconSize = (typeof ICON_SIZES)[number];

const buttonClasses = cva("", {
  variants: {
    // A labelled button has the shared box, type, glyph size and focus ring;
    // an icon button is only its glyph and the room around it.
    shape: {
      labelled:
        "inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium transition-colors focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50 [&_svg]:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0",
      icon: "",
    },
    variant: {
      default: "bg-primary text-primary-foreground shadow hover:bg-primary/90",
      destructive: "bg-destructive text-destructive-foreground shadow-sm hover:bg-destructive/90",
      outline: "border border-input bg-background shadow-sm hover:bg-accent hover:text-accent-foreground",
      secondary: "bg-secondary text-secondary-foreground shadow-sm hover:bg-secondary/80",
      ghost: "hover:bg-accent hover:text-accent-foreground",
      link: "text-primary underline-offset-4 hover:underline",
      // Icon tones. A muted glyph on the page, lit up when pointed at.
      muted: "text-muted-foreground hover:bg-accent",
      // A glyph in the colour of the text around it.
      plain: "hover:bg-accent",
      // A glyph on the sidebar rail, and one standing for the rail's open view.
      rail: "text-sidebar-foreground/60 hover:bg-sidebar-accent/50 hover:text-sidebar-accent-foreground",
      "rail-active": "bg-sidebar-accent text-sidebar-accent-foreground",
    },
    size: {
      default: "h-9 px-4 py-2",
      sm: "h-8 rounded-md px-3 text-xs",
      lg: "h-10 rounded-md px-8",
      icon: "h-9 w-9",
      "icon-flush": "rounded",
      "icon-xs": "rounded p-0.5",
      "icon-sm": "rounded p-1",
      "icon-md": "rounded-md p-1.5",
      // The glyph centred in a box whose size and corners the caller gives.
      "icon-box": "flex items-center justify-center",
    },
  },
});

export type ButtonVariantProps = Omit<VariantProps<typeof buttonClasses>, "shape">;

function isIconSize(size: ButtonVariantProps["size"]): size is IconSize {
  return (ICON_SIZES as readonly unknown[]).includes(size);
}

/**
 * The classes of a button. A labelled button is filled with the primary colour
 * unless given another variant; an icon button has no tone unless given one.
 */
export function buttonVariants({ variant, size }: ButtonVariantProps = {}): string {
  const icon = isIconSize(size);
  return buttonClasses({
    shape: icon ? "icon" : "labelled",
    variant: variant === undefined ? (icon ? null : "default") : variant,
    size: size === undefined ? "default" : size,
  });
}

export interface ButtonProps extends React.ButtonHTMLAttributes<HTMLButtonElement>, ButtonVariantProps {
  /** Render the single child element instead of a button, giving it the button's classes and props. */
  asChild?: boolean;
}

export const Button = React.forwardRef<HTMLButtonElement, ButtonProps>(
  ({ className, variant, size, asChild = false, ...props }, ref) => {
    const Comp = asChild ? Slot : "button";
    return <Comp className={mergeClassNames(buttonVariants({ variant, size }), className)} ref={ref} {...props} />;
  },
);
Button.displayName = "Button";
