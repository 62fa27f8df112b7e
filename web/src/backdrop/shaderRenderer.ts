// Draws the shader programs with one WebGL context: a triangle over the viewport, programs
// compiled once per shader id. A program that does not compile or link is reported (by default
// logged as "[shader <id>]") and draws nothing; the others keep drawing.

import { SHADER_HEADER, shaderEntry, type ShaderEntry } from "./shaders";

const VERTEX = `attribute vec2 a_pos;
void main() { gl_Position = vec4(a_pos, 0.0, 1.0); }`;

type Colours = [string, string, string, string];

interface Program {
  program: WebGLProgram;
  at: Record<string, WebGLUniformLocation | null>;
}

const UNIFORMS = ["u_time", "u_res", "u_mouse", "u_act", "u_scale", "u_c1", "u_c2", "u_c3", "u_c4"];

function rgb(hex: string): [number, number, number] {
  const n = parseInt(hex.slice(1), 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

/** How a program that does not compile or link is told: the console line "[shader <id>] <log>". */
export function reportShaderError(id: string, message: string): void {
  console.error(`[shader ${id}]`, message);
}

export class ShaderRenderer {
  readonly gl: WebGLRenderingContext;
  private programs = new Map<string, Program | null>();
  private buffer: WebGLBuffer | null;
  private readonly parallel: { COMPLETION_STATUS_KHR: number } | null;

  /** Throws when the canvas gives no WebGL context. */
  constructor(
    readonly canvas: HTMLCanvasElement | OffscreenCanvas,
    private readonly report: (id: string, message: string) => void = reportShaderError,
  ) {
    const gl = canvas.getContext("webgl", { antialias: false, alpha: false, powerPreference: "low-power", depth: false }) as WebGLRenderingContext | null;
    if (!gl) throw new Error("no WebGL context");
    this.gl = gl;
    this.parallel = gl.getExtension("KHR_parallel_shader_compile") as { COMPLETION_STATUS_KHR: number } | null;
    this.buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  }

  private pending = new Map<string, { program: WebGLProgram; shaders: WebGLShader[] }>();

  /**
   * Starts compiling a shader's program without waiting for it. Where the browser compiles in
   * parallel, `ready` then says when the result can be read without a stall.
   */
  prepare(entry: ShaderEntry | string): void {
    const e = typeof entry === "string" ? shaderEntry(entry) : entry;
    if (this.programs.has(e.id) || this.pending.has(e.id)) return;
    const gl = this.gl;
    const shader = (type: number, text: string) => {
      const sh = gl.createShader(type) as WebGLShader;
      gl.shaderSource(sh, text);
      gl.compileShader(sh);
      return sh;
    };
    const program = gl.createProgram() as WebGLProgram;
    const shaders = [shader(gl.VERTEX_SHADER, VERTEX), shader(gl.FRAGMENT_SHADER, SHADER_HEADER + e.body)];
    for (const sh of shaders) gl.attachShader(program, sh);
    gl.bindAttribLocation(program, 0, "a_pos");
    gl.linkProgram(program);
    this.pending.set(e.id, { program, shaders });
  }

  /** True when a prepared program's result can be read at once (always without the extension). */
  ready(id: string): boolean {
    const p = this.pending.get(id);
    if (!p) return true;
    const ext = this.parallel;
    return !ext || this.gl.getProgramParameter(p.program, ext.COMPLETION_STATUS_KHR) === true;
  }


  private compile(e: ShaderEntry): Program | null {
    this.prepare(e);
    const gl = this.gl;
    const { program, shaders } = this.pending.get(e.id) as { program: WebGLProgram; shaders: WebGLShader[] };
    this.pending.delete(e.id);
    try {
      if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
        const logs = shaders.map((sh) => (gl.getShaderParameter(sh, gl.COMPILE_STATUS) ? "" : (gl.getShaderInfoLog(sh) ?? ""))).filter(Boolean);
        throw new Error(logs.join("\n") || gl.getProgramInfoLog(program) || "link failed");
      }
      const at: Program["at"] = {};
      for (const u of UNIFORMS) at[u] = gl.getUniformLocation(program, u);
      return { program, at };
    } catch (err) {
      this.report(e.id, err instanceof Error ? err.message : String(err));
      return null;
    }
  }

  /** Draws one frame of a shader at the canvas's size; false when that shader cannot draw. */
  draw(entry: ShaderEntry | string, time: number, colours?: Colours): boolean {
    const e = typeof entry === "string" ? shaderEntry(entry) : entry;
    const gl = this.gl;
    if (gl.isContextLost()) return false;
    let p = this.programs.get(e.id);
    if (p === undefined) {
      p = this.compile(e);
      this.programs.set(e.id, p);
    }
    const w = this.canvas.width;
    const h = this.canvas.height;
    gl.viewport(0, 0, w, h);
    if (!p) {
      gl.clearColor(0, 0, 0, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      return false;
    }
    gl.useProgram(p.program);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.uniform1f(p.at.u_time as WebGLUniformLocation, time);
    gl.uniform2f(p.at.u_res as WebGLUniformLocation, w, h);
    gl.uniform2f(p.at.u_mouse as WebGLUniformLocation, 0.5, 0.5);
    gl.uniform1f(p.at.u_act as WebGLUniformLocation, 0);
    gl.uniform1f(p.at.u_scale as WebGLUniformLocation, e.scale);
    const c = colours ?? e.colours;
    ["u_c1", "u_c2", "u_c3", "u_c4"].forEach((u, i) => gl.uniform3fv(p.at[u] as WebGLUniformLocation, rgb(c[i] as string)));
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    return true;
  }

  /** Gives the context back at once rather than when it is collected. */
  release(): void {
    this.gl.getExtension("WEBGL_lose_context")?.loseContext();
  }
}

/** Tests (and a test hook) may add a program to the table, e.g. one that does not compile. */
export type { Colours };
