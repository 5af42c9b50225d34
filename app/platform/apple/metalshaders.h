// The renderer's shader functions as CPU code, for the stand-in's command
// buffers: what vt_renderer.metal says in MSL, in C++ with half precision
// where the MSL computes in half.
#pragma once

#include <Metal/Metal.h>

#include <string>

namespace qvapple {

// The functions a library must define.
constexpr const char* kShaderFunctionNames[] = {"vs_draw", "ps_draw_biplanar", "ps_draw_triplanar", "ps_draw_rgb"};

// Bytes of one Vertex in a buffer: float4 position, float2 texCoords,
// padded to the float4 alignment.
constexpr size_t kShaderVertexSize = 32;
// Bytes of CscParams with Metal's layout.
constexpr size_t kCscParamsSize = 40;

// A new function object (count 1) for one of the names above.
MTLFunction* newShaderFunction(const std::string& name);

// Whether a draw gives the function what it reads (textures, a buffer of
// the CscParams size).
bool fragmentInputsValid(const std::string& name, const MTLFragmentInputs& inputs);

}  // namespace qvapple
