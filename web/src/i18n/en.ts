const en = {
  app: {
    tagline: "Multi-agent coding environment with code intelligence and engineering memory",
  },
  auth: {
    checking: "Checking authentication…",
  },
  welcome: {
    title: "Nalvo Workspace",
  },
  common: {
    search: "Search",
    cancel: "Cancel",
    close: "Close",
  },
};

export default en;
