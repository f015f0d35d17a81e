import * as React from "react";
import { Search } from "lucide-react";
import { mergeClassNames } from "@/lib/utils";

export interface SearchFieldProps extends Omit<React.InputHTMLAttributes<HTMLInputElement>, "type" | "size"> {
  /** "sm" for the side panels, "md" for dialogs. */
  size?: "sm" | "md";
  /** Classes of the wrapper that holds the icon and the input. */
  wrapperClassName?: string;
}

/** A text input with a search icon inside its left edge. */
export const SearchField = React.forwardRef<HTMLInputElement, SearchFieldProps>(
  ({ size = "sm", wrapperClassName, className, ...props }, ref) => (
    <div className={mergeClassNames("relative", wrapperClassName)}>
      <Search
        className={mergeClassNames(
          "absolute left-2.5 top-1/2 -translate-y-1/2 text-muted-foreground",
          size === "sm" ? "size-3.5" : "size-4",
        )}
        aria-hidden
      />
      <input
        ref={ref}
        type="text"
        className={mergeClassNames(
          "w-full rounded-md border border-input bg-background pl-8 text-sm outline-none focus-visible:ring-1 focus-visible:ring-ring",
          size === "sm" ? "h-8 pr-2" : "h-9 pr-3",
          className,
        )}
        {...props}
      />
    </div>
  ),
);
SearchField.displayName = "SearchField";
