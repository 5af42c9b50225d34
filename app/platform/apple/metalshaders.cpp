// The CPU versions of vt_renderer.metal's functions.
#include "metalshaders.h"

#include <qvapple/half.h>

#include <cstring>

namespace qvapple {

namespace {

// CscParams as the MSL lays it out: half3x3 matrix as three columns of four
// halves (the fourth is padding), offsets as four halves, chromaOffset,
// bitnessScaleFactor.
struct CscParams {
    float matrix[3][3];  // [column][row]
    float offsets[3];
    float chromaOffset[2];
    float bitnessScaleFactor;
};

// Copies the two bytes out with memcpy because the offset carries no alignment guarantee for a
// uint16_t read through a cast pointer.
float halfAt(const uint8_t* buffer, size_t offset)
{
    uint16_t h;
    std::memcpy(&h, buffer + offset, sizeof(h));
    return halfToFloat(h);
}

// Unpacks the parameter buffer at fixed byte offsets: columns at 0, 8 and 16, offsets at 24,
// chromaOffset at 32 and 34, the scale at 36. It does not check the length, so the caller must
// have at least 38 readable bytes; fragmentInputsValid tests for that.
CscParams readCscParams(const uint8_t* buffer)
{
    CscParams p;
    for (int column = 0; column < 3; column++) {
        for (int row = 0; row < 3; row++) {
            // Column 2, row 1 is read from byte 2 * 8 + 1 * 2 = 18; bytes 6, 14 and 22 start the
            // padding halves and are skipped.
            p.matrix[column][row] = halfAt(buffer, size_t(column) * 8 + size_t(row) * 2);
        }
    }
    for (int i = 0; i < 3; i++) {
        p.offsets[i] = halfAt(buffer, 24 + size_t(i) * 2);
    }
    p.chromaOffset[0] = halfAt(buffer, 32);
    p.chromaOffset[1] = halfAt(buffer, 34);
    p.bitnessScaleFactor = halfAt(buffer, 36);
    return p;
}

// yuv = yuv * bitnessScaleFactor - offsets; rgb = yuv * matrix (a row
// vector times the matrix: each output is the dot product with a column),
// every step rounded to half.
MTLFloat4 convert(const CscParams& p, float y, float cb, float cr)
{
    float yuv[3] = {roundToHalf(y), roundToHalf(cb), roundToHalf(cr)};
    for (int i = 0; i < 3; i++) {
        yuv[i] = roundToHalf(yuv[i] * p.bitnessScaleFactor);
        yuv[i] = roundToHalf(yuv[i] - p.offsets[i]);
    }
    float rgb[3];
    for (int column = 0; column < 3; column++) {
        float sum = 0;
        for (int row = 0; row < 3; row++) {
            // Both the product and the running sum are rounded, so adding the rows in another
            // order could change the last bit of the result.
            sum = roundToHalf(sum + roundToHalf(yuv[row] * p.matrix[column][row]));
        }
        rgb[column] = sum;
    }
    return {rgb[0], rgb[1], rgb[2], 1};
}

// chromaOffset counts in luma texels, and dividing by the luma size turns it into normalized
// coordinates. An offset of 0.5 on a 1920 wide luma texture moves u by 0.5 / 1920, about 0.00026.
void chromaCoords(const CscParams& p, const MTLTexture* luma, float u, float v, float* cu, float* cv)
{
    *cu = u + p.chromaOffset[0] / float(luma->width());
    *cv = v + p.chromaOffset[1] / float(luma->height());
}

MTLFloat4 psDrawBiplanar(const MTLFragmentInputs& in, float u, float v)
{
    const CscParams p = readCscParams(in.buffer0);
    float cu;
    float cv;
    chromaCoords(p, in.textures[0], u, v, &cu, &cv);
    // One fetch gives both chroma values: Cb in red and Cr in green.
    const MTLFloat4 chroma = in.textures[1]->sample(cu, cv);
    return convert(p, in.textures[0]->sample(u, v).r, chroma.r, chroma.g);
}

MTLFloat4 psDrawTriplanar(const MTLFragmentInputs& in, float u, float v)
{
    const CscParams p = readCscParams(in.buffer0);
    float cu;
    float cv;
    chromaCoords(p, in.textures[0], u, v, &cu, &cv);
    return convert(p, in.textures[0]->sample(u, v).r, in.textures[1]->sample(cu, cv).r,
                   in.textures[2]->sample(cu, cv).r);
}

// Needs no parameter buffer, and the texture's own alpha passes through, where convert sets it to
// 1.
MTLFloat4 psDrawRgb(const MTLFragmentInputs& in, float u, float v)
{
    return in.textures[0]->sample(u, v);
}

}  // namespace

MTLFunction* newShaderFunction(const std::string& name)
{
    if (name == "vs_draw") {
        // The vertex function is created without a CPU body.
        return new MTLFunction(name, MTLFunction::Kind::Vertex, nullptr);
    }
    if (name == "ps_draw_biplanar") {
        return new MTLFunction(name, MTLFunction::Kind::Fragment, psDrawBiplanar);
    }
    if (name == "ps_draw_triplanar") {
        return new MTLFunction(name, MTLFunction::Kind::Fragment, psDrawTriplanar);
    }
    if (name == "ps_draw_rgb") {
        return new MTLFunction(name, MTLFunction::Kind::Fragment, psDrawRgb);
    }
    return nullptr;
}

// The fragment functions dereference their textures and buffer0 unchecked, so this has to hold
// before one is run. Names other than the three fragment functions keep the defaults: no textures,
// parameters required.
bool fragmentInputsValid(const std::string& name, const MTLFragmentInputs& inputs)
{
    int textures = 0;
    bool needsParams = true;
    if (name == "ps_draw_biplanar") {
        textures = 2;
    }
    else if (name == "ps_draw_triplanar") {
        textures = 3;
    }
    else if (name == "ps_draw_rgb") {
        textures = 1;
        needsParams = false;
    }
    for (int i = 0; i < textures; i++) {
        if (inputs.textures[i] == nullptr) {
            return false;
        }
    }
    return !needsParams || (inputs.buffer0 != nullptr && inputs.buffer0Length >= kCscParamsSize);
}

}  // namespace qvapple
