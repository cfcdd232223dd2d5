/*
 * Prints on stderr the likely_ad_score of each file named as an argument.
 */
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include "core/likely.h"
namespace { extern int g_trace; }
int set_trace();
int main(int argc,char**argv){ set_trace();
 // A file that cannot be opened gives an empty string and is still scored.
 for(int i=1;i<argc;i++){ std::ifstream in(argv[i],std::ios::binary); std::string b((std::istreambuf_iterator<char>(in)),std::istreambuf_iterator<char>());
 fprintf(stderr,"== %s\n",argv[i]);
 auto s=likely_ad_score((const unsigned char*)b.data(),b.size());
 fprintf(stderr,"   score %d\n",s.score);}
}
