# qel_generate_proto(<out-var> <proto> <namespace-dir>)
# Generates lite-runtime C++ for <proto> into <build>/generated/qel/base/<namespace-dir>/ so that
# it is included as <qel/base/<namespace-dir>/Name.pb.h>, beside the public headers.
set(QEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
function(qel_generate_proto out proto nsdir)
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    get_filename_component(name ${abs} NAME_WE)
    set(outdir ${QEL_GENERATED_DIR}/qel/base/${nsdir})
    file(MAKE_DIRECTORY ${outdir})
    add_custom_command(
        OUTPUT ${outdir}/${name}.pb.cc ${outdir}/${name}.pb.h
        COMMAND protobuf::protoc --cpp_out=${outdir} -I ${dir} ${abs}
        DEPENDS ${abs} protobuf::protoc
        COMMENT "protoc ${name}.proto"
        VERBATIM)
    set(${out} ${${out}} ${outdir}/${name}.pb.cc PARENT_SCOPE)
endfunction()
