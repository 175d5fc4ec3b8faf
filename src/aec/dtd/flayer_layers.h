#ifndef REDEZUR_AEC_DTD_FLAYER_LAYERS_H
#define REDEZUR_AEC_DTD_FLAYER_LAYERS_H

#include <cstdint>

#include "aec/dtd/flayer_activation.h"
#include "aec/dtd/flayer_ops.h"
#include "aec/dtd/flayer_rows.h"

namespace redezur {
namespace aec {

struct fl_dense {
  int32_t numchs, dimins, dimouts;
  float* params;
  fl_matrix w;     // dimouts x dimins, bound
  fl_vector bias;  // bound; len 0 without bias
  bool hasbias;
  fl_activation act;
};

struct fl_gru {
  int32_t numchs, dimins, dimouts;
  float* params;
  fl_matrix w_z, w_r, w_n, u_z, u_r, u_n;
  fl_vector b_z, b_r, b_n, c_z, c_r, c_n;
  fl_activation gate, act;
  fl_matrix state;  // numchs x dimouts
  fl_vector work, gate_r;
};

struct fl_fsmn {
  int32_t numchs, dims, lorder, rorder;
  float* params;
  fl_matrix* left;         // numchs memories of lorder x dims
  fl_matrix* right;        // numchs memories of rorder x dims, or null
  fl_matrix lcoef, rcoef;  // bound
};

struct fl_dfsmn_stack {
  fl_dense* expand;
  fl_dense* project;
  fl_fsmn* fsmn;
  int32_t dimin;
  fl_matrix* skip;  // rorder matrices numchs x dimouts, or null
};

struct fl_dfsmn {
  int32_t numchs, dimins, dimexpand, dimouts, lorder, rorder, numstacks;
  float* params;
  fl_dfsmn_stack* stacks;
  fl_matrix expand_out, project_out, saved;
};

struct fl_attention {
  int32_t numins, numouts, dimfeat, dimatt, attwsize;
  int32_t window;  // ring length w
  float* params;
  fl_matrix w1;      // dimatt x dimfeat, bound
  fl_vector b1, w2;  // bound
  fl_activation tanh;
  fl_vector hidden;
  fl_vector* weights;  // numouts rings of w weights
  fl_matrix* frames;   // numouts rings of w x dimfeat
};

struct fl_seqfsmn {
  int32_t numins, dimlinear, dimproj, lorder, rorder, numstacks, fusionlayer;
  float* params;
  fl_dense** project;
  fl_fsmn** fsmn;
  fl_dense** expand;
  fl_matrix work1, work2;
  fl_matrix in_row, out_row;  // one-row views used after the fusion stack
};

struct fl_fsmnsele {
  int32_t numins, numouts, dimins, dimouts, dimproj, lorder, rorder;
  float* params;
  fl_dense *dense1, *dense2, *dense3;
  fl_fsmn* fsmn;
  fl_matrix work1, work2;
};

struct fl_maxpooling {
  int32_t dims, numins;
};

// Creation: 0 and the record through out, -95 on allocation failure, -97
// for arguments the layer cannot work with.
int dense_create(int32_t numchs, int32_t dimins, int32_t dimouts, int32_t hasbias, int32_t act,
                 fl_dense** out);
int gru_create(int32_t numchs, int32_t dimins, int32_t dimouts, int32_t act, fl_gru** out);
int fsmn_create(int32_t numchs, int32_t dims, int32_t lorder, int32_t rorder, int32_t lstride,
                int32_t rstride, fl_fsmn** out);
int dfsmn_create(int32_t numchs, int32_t dimins, int32_t dimexpand, int32_t dimouts, int32_t lorder,
                 int32_t rorder, int32_t numstacks, fl_dfsmn** out);
int maxpooling_create(int32_t numins, int32_t dims, fl_maxpooling** out);
int attention_create(int32_t numins, int32_t numouts, int32_t dimfeat, int32_t dimatt,
                     int32_t attwsize, fl_attention** out);
int seqfsmn_create(int32_t numins, int32_t dimlinear, int32_t dimproj, int32_t lorder,
                   int32_t rorder, int32_t numstacks, int32_t fusionlayer, fl_seqfsmn** out);
int fsmnsele_create(int32_t numins, int32_t numouts, int32_t dimins, int32_t dimouts,
                    int32_t dimproj, int32_t lorder, int32_t rorder, fl_fsmnsele** out);

void dense_bind_ops(fl_dense* layer, flayer_ops* ops);
void gru_bind_ops(fl_gru* layer, flayer_ops* ops);
void fsmn_bind_ops(fl_fsmn* layer, flayer_ops* ops);
void dfsmn_bind_ops(fl_dfsmn* layer, flayer_ops* ops);
void maxpooling_bind_ops(fl_maxpooling* layer, flayer_ops* ops);
void attention_bind_ops(fl_attention* layer, flayer_ops* ops);
void seqfsmn_bind_ops(fl_seqfsmn* layer, flayer_ops* ops);
void fsmnsele_bind_ops(fl_fsmnsele* layer, flayer_ops* ops);

// Pieces the composite kinds share.
void dense_forward_rows(fl_dense* d, const fl_matrix* in, fl_matrix* out, int32_t rows);
void fsmn_forward_rows(fl_fsmn* f, const fl_matrix* in, fl_matrix* out, int32_t rows);
void channel_max_pool(const fl_matrix* in, int32_t numins, int32_t dims, fl_matrix* out);
int32_t dense_numparams(const fl_dense* d);
int32_t fsmn_numparams(const fl_fsmn* f);
void dense_setparams(void* layer, float* params);
void fsmn_setparams(void* layer, float* params);
void dense_free(void* layer);
void fsmn_free(void* layer);
void fsmn_reset(void* layer);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_FLAYER_LAYERS_H
