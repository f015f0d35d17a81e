import * as React from "react";
import * as TooltipPrimitive from "@radix-ui/react-tooltip";
import { mergeClassNames } from "@/lib/utils";

export const TooltipProvider = TooltipPrimitive.Provider;
export const TooltipRoot = TooltipPrimitive.Root;
export const TooltipTrigger = TooltipPrimitive.Trigger;

export const TooltipContent = React.forwardRef<
  React.ComponentRef<typeof TooltipPrimitive.Content>,
  React.ComponentPropsWithoutRef<typeof TooltipPrimitive.Content>
>(({ className, sideOffset = 6, ...props }, ref) => (
  <TooltipPrimitive.Portal>
    <TooltipPrimitive.Content
      ref={ref}
      sideOffset={sideOffset}
      className={mergeClassNames(
        "z-50 max-w-xs overflow-hidden rounded-md border border-border bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md",
        className,
      )}
      {...props}
    />
  </TooltipPrimitive.Portal>
));
TooltipContent.displayName = "TooltipContent";

export interface TooltipProps {
  /** The tooltip text; nothing is wrapped when it is empty. */
  content: React.ReactNode;
  side?: "top" | "right" | "bottom" | "left";
  /** One element that accepts a ref (a button, a span). */
  children: React.ReactElement;
}

/**
 * A hover tooltip around one element. It brings its own provider, so it works
 * anywhere in the tree, including inside portals and in isolated tests.
 */
export function Tooltip({ content, side = "right", children }: TooltipProps) {
  if (content === null || content === undefined || content === "") return children;
  return (
    <TooltipPrimitive.Provider delayDuration={250}>
      <TooltipPrimitive.Root>
        <TooltipPrimitive.Trigger asChild>{children}</TooltipPrimitive.Trigger>
        <TooltipContent side={side}>{content}</TooltipContent>
      </TooltipPrimitive.Root>
    </TooltipPrimitive.Provider>
  );
}
