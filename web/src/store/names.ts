// Agent names and colours: a random person's name for every new agent, a
// palette colour chosen to keep agents apart, and readable text on it.

export const FIRST_NAMES: readonly string[] = [
  "José", "João", "Emílio", "Pedro", "Antônio", "Carlos", "Miguel", "Rafael", "Gustavo",
  "Henrique", "Otávio", "Vicente", "Augusto", "Bruno", "Caetano", "Davi", "Estevão", "Felipe",
  "Gabriel", "Heitor", "Inácio", "Júlio", "Leonardo", "Marcos", "Nicolau", "Osvaldo", "Paulo",
  "Ricardo", "Sérgio", "Tomás", "Vitor", "Xavier", "Ana", "Beatriz", "Cecília", "Clara",
  "Helena", "Isabela", "Joana", "Luísa", "Maria", "Marina", "Olívia", "Sofia", "Teresa",
];

export const SURNAMES: readonly string[] = [
  "Silva", "Souza", "Oliveira", "Santos", "Pereira", "Costa", "Ribeiro", "Carvalho", "Almeida",
  "Barbosa", "Cardoso", "Teixeira", "Moreira", "Nogueira", "Fonseca", "Schneider", "Rech",
  "Müller", "Weber", "Hoffmann", "Wagner", "Becker", "Schmidt", "Krüger", "Lehmann", "Bauer",
  "Richter", "Rossi", "Bianchi", "Ferrari", "Moretti", "Colombo", "Romano", "Marchetti",
  "Bertoldi", "Zanella", "Furlan", "Pavan", "Toniolo", "García", "Fernández", "Rodríguez",
  "López", "Martínez", "Hernández", "Álvarez", "Navarro", "Morales", "Vargas",
];

export const AGENT_PALETTE: readonly string[] = [
  "#FF8A5B", "#6457F6", "#2ED8A7", "#4FC3F7", "#C24BE0", "#EBCB8B",
  "#FF6B81", "#A3BE8C", "#F78FB3", "#81A1C1", "#E5989B", "#B8F26D",
];

export const GROUP_PALETTE: readonly string[] = [
  "#6457F6", "#C24BE0", "#FF8A5B", "#2ED8A7", "#4FC3F7", "#EBCB8B", "#FF6B81", "#81A1C1",
];

export const DARK_TEXT = "#131318";
export const LIGHT_TEXT = "#ffffff";

function pick<T>(list: readonly T[], random: () => number): T {
  const i = Math.min(list.length - 1, Math.floor(random() * list.length));
  return list[i];
}

export function randomAgentName(random: () => number = Math.random): string {
  return `${pick(FIRST_NAMES, random)} ${pick(SURNAMES, random)}`;
}

/** The first free palette colour; when all are taken, the least used (earliest on ties). */
export function pickAgentColor(existing: readonly string[]): string {
  const counts = new Map<string, number>(AGENT_PALETTE.map((c) => [c, 0]));
  for (const c of existing) {
    const n = counts.get(c);
    if (n !== undefined) counts.set(c, n + 1);
  }
  let best = AGENT_PALETTE[0];
  let bestCount = Infinity;
  for (const c of AGENT_PALETTE) {
    const n = counts.get(c) ?? 0;
    if (n === 0) return c;
    if (n < bestCount) {
      best = c;
      bestCount = n;
    }
  }
  return best;
}

/** Dark text on light colours, white on dark ones (perceived brightness). */
export function contrastTextColor(hex: string): string {
  const digits = hex.replace(/^#/, "");
  const r = parseInt(digits.slice(0, 2), 16);
  const g = parseInt(digits.slice(2, 4), 16);
  const b = parseInt(digits.slice(4, 6), 16);
  const luma = (0.299 * r + 0.587 * g + 0.114 * b) / 255;
  return luma > 0.62 ? DARK_TEXT : LIGHT_TEXT;
}
