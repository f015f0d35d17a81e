import type en from "./en";

const ptBR: typeof en = {
  app: {
    tagline: "Ambiente multi-agente com inteligência de código e memória de engenharia",
  },
  auth: {
    checking: "Verificando autenticação…",
  },
  welcome: {
    title: "Nalvo Workspace",
  },
  common: {
    search: "Buscar",
    cancel: "Cancelar",
    close: "Fechar",
  },
};

export default ptBR;
