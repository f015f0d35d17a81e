import { create } from "zustand";

// The application store: agents, chats, settings and their persistence live
// here. It starts empty; its slices are added as the features that own them
// arrive.
// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export interface AppState {}

export const useAppStore = create<AppState>()(() => ({}));
